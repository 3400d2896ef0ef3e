// The device server of the tests: listens on 127.0.0.1 with a port the
// system picks, reads framed requests (32-byte head, body, 32-byte digest)
// and answers as it is told, properly or with a chosen fault, over plain TCP
// or TLS. Written on plain sockets and OpenSSL, not on the library under test.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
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
        NoRead,          // then neither read nor write (a plain server: no handshake,
                         // so a TLS client's hello goes unanswered)
        CloseInRequest,  // read the first 100 bytes of a request, then close
    };
    // How a Reply connection ends once the answer is written.
    enum class Ending {
        WaitForClose,   // read and drop until the client goes
        Reset,          // after 100 ms, a connection reset
        ShutdownWrite,  // after 50 ms, an orderly close of the sending side
        CloseAlert,     // (TLS) after 100 ms, the close alert; then idle until the client goes
    };
    using Responder = std::function<std::string(const DeviceRequest &)>;
    struct Options {
        Mode mode = Mode::Reply;
        Responder responder;        // Reply mode: the bytes to answer with
        int piece = 0;              // write the answer in pieces of this size (0: at once)
        int piece_gap_ms = 0;       // pause between pieces
        int whole_first = 0;        // bytes written at once before the pieces start
        Ending ending = Ending::WaitForClose;
        bool record = true;         // keep the requests read (off: the heap stays flat)
        // Serve one connection at a time on the accepting thread: no thread
        // comes and goes per connection, so neither does what OpenSSL keeps
        // per thread (the heap tests count it).
        bool serial = false;
        int recv_buf = 0;           // receive buffer of accepted sockets (0: default)
        bool ipv6 = false;          // listen on ::1 instead of 127.0.0.1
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
    // Waits until no connection is being served (true) or timeout_ms passed.
    bool wait_idle(int timeout_ms);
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
    std::atomic<int> serving_{0};  // connections served on the accepting thread
    std::atomic<int> resumed_{0};
    std::thread acceptor_;
    std::mutex mutex_;  // workers_
    std::list<Worker> workers_;  // a node each: nothing of them stays once reaped
    std::vector<DeviceRequest> requests_;
    mutable std::mutex requests_mutex_;
};

// The reply the echo device sends for a request: the request's body, digest
// and encrypted word as they came, cmd + 1, reserved 0, extra = len - 1.
std::string echo_reply(const DeviceRequest &request);

}  // namespace testsupport
