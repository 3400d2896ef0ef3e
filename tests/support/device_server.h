// A small device server for tests: listens on 127.0.0.1 with a port the
// system picks, reads framed requests (32-byte head, body, 32-byte digest)
// and answers as it is told, over plain TCP or TLS.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "test_cert.h"
#include "packet_head.h"

namespace testsupport {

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

}  // namespace testsupport
