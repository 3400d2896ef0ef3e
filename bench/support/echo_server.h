// A loopback echo device server for the exchange benchmarks: answers each
// framed request (32-byte head, body, 32-byte digest) with the same bytes,
// over plain TCP or TLS, from a fixed pool of threads so that no thread is
// started per connection.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace bench {

class EchoServer {
public:
    struct Options {
        bool tls = false;
        // TLS: accept session tickets (resumed handshakes), or issue them and
        // refuse every one offered (a full handshake each time).
        bool allow_resumption = true;
        int workers = 16;
        // TLS: the server's key, RSA 2048 bits (what most server
        // certificates carry) or EC P-256.
        bool rsa_key = true;
    };
    explicit EchoServer(Options options);
    ~EchoServer();
    EchoServer(const EchoServer &) = delete;
    EchoServer &operator=(const EchoServer &) = delete;

    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    long served() const { return served_.load(); }
    long resumed() const { return resumed_.load(); }
    // TLS: the server's certificate as PEM ("" for a plain server).
    std::string certificate_pem() const;
    void stop();

private:
    void worker();
    void serve(int fd);

    Options options_;
    int listen_fd_ = -1;
    int port_ = 0;
    void *tls_ctx_ = nullptr;  // SSL_CTX
    std::atomic<bool> stopping_{false};
    std::atomic<long> served_{0};
    std::atomic<long> resumed_{0};
    std::vector<std::thread> threads_;
};

}  // namespace bench
