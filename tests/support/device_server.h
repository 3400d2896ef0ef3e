// A small device server for tests: listens on 127.0.0.1 with a port the
// system picks, reads framed requests (32-byte head, body, 32-byte digest)
// and answers as it is told, over plain TCP or TLS. Packets are built here
// from their fields with an independent MD5, never with the library.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

constexpr uint32_t kMagic = 0x9EBAACE9u;

// The eight head words in host order; encode_head writes them big-endian.
struct PacketHead {
    uint32_t flg = kMagic;
    uint32_t version = 0x01000000u;
    uint32_t seq = 0;
    uint32_t reserved = 0;
    uint32_t cmd = 0;
    uint32_t encrypted = 0;
    uint32_t len = 0;
    uint32_t extra = 0;
};
std::string encode_head(const PacketHead &head);
PacketHead decode_head(const std::string &bytes);  // the first 32 bytes
std::string md5_hex(const std::string &data);      // lowercase hex text
// Head (its len set to body.size()), body and the body's MD5 text.
std::string make_packet(PacketHead head, const std::string &body);

struct DeviceRequest {
    PacketHead head;
    std::string raw;     // every byte of the request as received
    std::string body;
    std::string digest;  // the 32 bytes after the body
};

class DeviceServer {
public:
    enum class Mode {
        Reply,           // read a request, write the responder's bytes
        Silent,          // read a request, never answer
        CloseAfterRead,  // read a request, then close (TLS: close alert first)
        CloseOnAccept,   // close at once (TLS: after the handshake), read nothing
        NoRead,          // then neither read nor write (a plain server: no handshake)
    };
    using Responder = std::function<std::string(const DeviceRequest &)>;
    struct Options {
        Mode mode = Mode::Reply;
        Responder responder;        // Reply mode: the bytes to answer with
        int piece = 0;              // write the answer in pieces of this size (0: at once)
        int piece_gap_ms = 0;       // pause between pieces
        int recv_buf = 0;           // receive buffer of accepted sockets (0: default)
        std::string cert_file;      // TLS server when both files are set
        std::string key_file;
        int hold_ms = 3000;         // longest time a connection is served
        bool refuse_resumption = false;  // TLS: issue session tickets, accept none
    };

    explicit DeviceServer(Options options);
    ~DeviceServer();
    DeviceServer(const DeviceServer &) = delete;
    DeviceServer &operator=(const DeviceServer &) = delete;

    int port() const { return port_; }
    int accepted() const { return accepted_.load(); }
    // TLS handshakes that resumed a session.
    int resumed() const { return resumed_.load(); }
    // Requests read so far (the first kMaxRecorded of them).
    std::vector<DeviceRequest> requests() const;
    // Stops accepting, ends every connection and joins all threads.
    void stop();

    static constexpr size_t kMaxRecorded = 4096;

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void accept_loop();
    void serve(int fd);
    void reap(bool all);

    Options options_;
    int listen_fd_ = -1;
    int port_ = 0;
    void *tls_ctx_ = nullptr;  // SSL_CTX
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> resumed_{0};
    std::thread acceptor_;
    std::mutex mutex_;  // workers_
    std::vector<Worker> workers_;
    std::vector<DeviceRequest> requests_;
    mutable std::mutex requests_mutex_;
};

// A 127.0.0.1 port that is bound and not listening: connecting to it is
// refused, and no one else gets the port while the object lives.
class BoundPort {
public:
    BoundPort();
    ~BoundPort();
    BoundPort(const BoundPort &) = delete;
    BoundPort &operator=(const BoundPort &) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Makes a self-signed server certificate (P-256 key) for CN=127.0.0.1 with the openssl
// command; true when both files exist afterwards.
bool make_test_certificate(const std::string &cert_file, const std::string &key_file);

}  // namespace testsupport
