// A loopback device server that answers one request per connection, either
// properly or with a chosen fault, for the reliability tests. Written on
// plain sockets and OpenSSL, not on the library under test.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "test_cert.h"

namespace testsupport {

enum class Fault {
    kEcho,               // read the request, answer with its own body, close
    kTrickle,            // the echo reply, one byte every 50 ms
    kTrickleThenStall,   // a head announcing 1048576 bytes, a byte every 50 ms for
                         // trickle_ms, then silence with the connection open
    kResetInBody,        // head and half the body, then a connection reset
    kHugeHeadThenClose,  // a head announcing 1048576 bytes, then an orderly close
    kTlsAlertInReply,    // (TLS) head and half the body, then a close alert
    kTlsStallHandshake,  // (TLS port) read the client's hello, never answer
    kReadNothing,        // accept (TLS: and handshake), then never read; small
                         // receive buffer
    kCloseWhileWriting,  // read 100 bytes of the request, then close
};

struct FaultServerOptions {
    Fault fault = Fault::kEcho;
    bool tls = false;       // TLS on top (the kTls* faults imply it)
    std::string cert_file;  // PEM certificate and key for TLS
    std::string key_file;
    int trickle_ms = 1000;  // kTrickleThenStall
};

// The reply packet the echo server sends for a request: the request's body
// and encrypted word as they came, cmd + 1, extra = len - 1. Public so that
// tests can predict replies.
std::vector<unsigned char> echo_reply(const std::vector<unsigned char> &request);

class FaultServer {
public:
    explicit FaultServer(FaultServerOptions options);
    ~FaultServer();  // stops accepting and joins; every socket is closed
    FaultServer(const FaultServer &) = delete;
    FaultServer &operator=(const FaultServer &) = delete;

    int port() const { return port_; }
    bool ok() const { return listen_fd_ >= 0; }
    int connections() const { return connections_.load(); }
    // Request bytes read on the last connection (head, body and digest).
    long long request_bytes() const { return request_bytes_.load(); }
    // Waits until no connection is open (true) or timeout_ms passed.
    bool wait_idle(int timeout_ms) const;

private:
    void accept_loop();
    void serve(int fd);

    FaultServerOptions options_;
    int listen_fd_ = -1;
    int port_ = 0;
    void *ssl_ctx_ = nullptr;  // SSL_CTX *
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<bool> busy_{false};
    std::atomic<long long> request_bytes_{0};
    std::thread thread_;
};

}  // namespace testsupport
