/*
 * Answers loopback clients one after another on a single thread, each connection getting the one
 * fault the options name. accept_loop() accepts, calls serve() and closes the socket itself, which
 * the reset fault relies on; serve() reads a request through Conn, builds the echo reply and sends
 * it whole, slowly or cut short. stop_ ends Conn's waits, so that the destructor can join before
 * it releases the socket and the TLS context. busy_, connections_ and request_bytes_ are atomics,
 * as the test reads them from another thread.
 */
#include "fault_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "loopback.h"
#include "test_support.h"

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;
// Each read_exact(), write_all() and wait_for_close() call starts it anew: a 264-byte kTrickle
// reply, at 50 ms a byte, runs for over 13 s.
constexpr auto kIoLimit = std::chrono::seconds(10);  // no server wait lasts longer
constexpr uint32_t kMagic = 0x9EBAACE9u;

// Big-endian word i, counted in words: word 6 is bytes 24 to 27, and 00 00 01 00 there reads as
// 256. The casts keep a top byte of 0x80 or more from overflowing a signed int.
uint32_t get_word(const unsigned char *p, int i) {
    p += 4 * i;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
void put_word(unsigned char *p, int i, uint32_t v) {
    p += 4 * i;
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// One accepted connection, plain or TLS.
struct Conn {
    int fd = -1;
    SSL *ssl = nullptr;
    // Must be set before the first wait(), which reads through it.
    const std::atomic<bool> *stop = nullptr;

    bool wait(short events, Clock::time_point deadline) const {
        // Data already decrypted inside OpenSSL no longer makes the socket readable.
        if (ssl != nullptr && (events & POLLIN) && SSL_pending(ssl) > 0) return true;
        while (!stop->load() && Clock::now() < deadline) {
            pollfd p{fd, events, 0};
            const int r = poll(&p, 1, 50);
            if (r > 0) return true;
            if (r < 0 && errno != EINTR) return false;
        }
        return false;
    }

    // Exactly n bytes, or false on close, error, stop or the limit.
    bool read_exact(unsigned char *buf, size_t n) const {
        const auto deadline = Clock::now() + kIoLimit;
        size_t got = 0;
        while (got < n) {
            if (!wait(POLLIN, deadline)) return false;
            if (ssl != nullptr) {
                const int r = SSL_read(ssl, buf + got, static_cast<int>(n - got));
                if (r > 0) {
                    got += static_cast<size_t>(r);
                    continue;
                }
                const int e = SSL_get_error(ssl, r);
                if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
            } else {
                const ssize_t r = recv(fd, buf + got, n - got, MSG_DONTWAIT);
                if (r > 0) got += static_cast<size_t>(r);
                else if (r == 0 || (errno != EAGAIN && errno != EINTR)) return false;
            }
        }
        return true;
    }

    bool write_all(const unsigned char *buf, size_t n) const {
        const auto deadline = Clock::now() + kIoLimit;
        size_t sent = 0;
        while (sent < n) {
            if (!wait(POLLOUT, deadline)) return false;
            if (ssl != nullptr) {
                const int r = SSL_write(ssl, buf + sent, static_cast<int>(n - sent));
                if (r > 0) {
                    sent += static_cast<size_t>(r);
                    continue;
                }
                const int e = SSL_get_error(ssl, r);
                if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
            } else {
                // The accepted socket is blocking, so without MSG_DONTWAIT a client that stops
                // reading would hold the thread here, past stop and limit.
                const ssize_t r = send(fd, buf + sent, n - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (r > 0) sent += static_cast<size_t>(r);
                else if (r == 0 || (errno != EAGAIN && errno != EINTR)) return false;
            }
        }
        return true;
    }

    // Until the client has closed (or the limit), without reading its data
    // when drain is false.
    void wait_for_close(bool drain) const {
        const auto deadline = Clock::now() + kIoLimit;
        unsigned char sink[4096];
        // Without drain only the client's close is polled for, so unread request bytes neither
        // wake the loop nor get taken.
        while (wait(drain ? POLLIN : POLLRDHUP, deadline)) {
            if (!drain) return;
            if (ssl != nullptr) {
                const int r = SSL_read(ssl, sink, sizeof sink);
                if (r <= 0) {
                    const int e = SSL_get_error(ssl, r);
                    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return;
                }
            } else {
                const ssize_t r = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
                if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return;
            }
        }
    }

    // The whole request packet: head, body and digest.
    bool read_request(std::vector<unsigned char> *request) const {
        request->assign(32, 0);
        if (!read_exact(request->data(), 32)) return false;
        // The length is checked before the buffer grows, which caps a request at 1048640 bytes.
        const uint32_t len = get_word(request->data(), 6);
        if (get_word(request->data(), 0) != kMagic || len > 1048576) return false;
        request->resize(32 + size_t(len) + 32);
        return read_exact(request->data() + 32, size_t(len) + 32);
    }
};

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Announces the longest body read_request() itself would take; the words not set stay 0.
std::vector<unsigned char> huge_head() {
    std::vector<unsigned char> head(32, 0);
    put_word(head.data(), 0, kMagic);
    put_word(head.data(), 1, 0x01000000u);
    put_word(head.data(), 6, 1048576u);
    return head;
}

}  // namespace

// The request needs its 32-byte head. For len 200 the extra word becomes 199; a len of 0 wraps to
// 0xFFFFFFFF. Body and digest are copied untouched.
std::vector<unsigned char> echo_reply(const std::vector<unsigned char> &request) {
    std::vector<unsigned char> reply = request;
    const uint32_t len = get_word(request.data(), 6);
    put_word(reply.data(), 3, 0);
    put_word(reply.data(), 4, get_word(request.data(), 4) + 1);
    put_word(reply.data(), 7, len - 1);
    return reply;
}

// Does not throw: on failure listen_fd_ stays -1, no thread starts and ok() is false.
FaultServer::FaultServer(FaultServerOptions options) : options_(std::move(options)) {
    const Fault f = options_.fault;
    // This fault calls SSL_shutdown and needs a session; kTlsStallHandshake needs none, since it
    // never starts the handshake.
    if (f == Fault::kTlsAlertInReply) options_.tls = true;
    if (options_.tls) {
        SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
        if (ctx == nullptr ||
            SSL_CTX_use_certificate_file(ctx, options_.cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, options_.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
            SSL_CTX_free(ctx);
            return;
        }
        ssl_ctx_ = ctx;
    }
    // Accepted sockets inherit a small receive buffer for kReadNothing: the
    // client's request backs up fast.
    listen_fd_ = listen_loopback(&port_, 64, f == Fault::kReadNothing ? 4096 : 0);
    if (listen_fd_ < 0) return;
    thread_ = std::thread([this] { accept_loop(); });
}

FaultServer::~FaultServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
    SSL_CTX_free(static_cast<SSL_CTX *>(ssl_ctx_));
}

bool FaultServer::wait_idle(int timeout_ms) const {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (busy_.load()) {
        if (Clock::now() >= deadline) return false;
        sleep_ms(5);
    }
    return true;
}

void FaultServer::accept_loop() {
    // A write to a client that has gone must not kill the test process: the
    // signal stays with this thread, pending, and dies with it.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        // Small writes go out at once (TLS session tickets would otherwise
        // wait for a delayed acknowledgement).
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Raised before the count and cleared after the close: a test that sees connections() grow
        // and then waits for idle knows the socket is closed.
        busy_ = true;
        ++connections_;
        serve(fd);
        close(fd);
        busy_ = false;
    }
}

// Frees the SSL object but leaves fd open for accept_loop() to close.
void FaultServer::serve(int fd) {
    Conn c;
    c.fd = fd;
    c.stop = &stop_;
    request_bytes_ = 0;
    const Fault f = options_.fault;

    if (f == Fault::kTlsStallHandshake) {
        unsigned char hello[512];
        if (c.wait(POLLIN, Clock::now() + kIoLimit)) (void)recv(fd, hello, sizeof hello, 0);
        c.wait_for_close(true);
        return;
    }
    if (ssl_ctx_ != nullptr) {
        c.ssl = SSL_new(static_cast<SSL_CTX *>(ssl_ctx_));
        SSL_set_fd(c.ssl, fd);
        const auto deadline = Clock::now() + kIoLimit;
        int r;
        while ((r = SSL_accept(c.ssl)) != 1) {
            const int e = SSL_get_error(c.ssl, r);
            if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) ||
                !c.wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
                SSL_free(c.ssl);
                // The error queue belongs to the thread, which serves the next connection too; an
                // old entry could make SSL_get_error misjudge a later call.
                ERR_clear_error();
                return;
            }
        }
    }

    std::vector<unsigned char> request;
    if (f == Fault::kReadNothing) {
        // The request stays in the small receive buffer, so a long one stalls the client's writes.
        c.wait_for_close(false);
    } else if (f == Fault::kCloseWhileWriting) {
        request.resize(100);
        if (c.read_exact(request.data(), request.size())) request_bytes_ = 100;
    } else if (c.read_request(&request)) {
        request_bytes_ = static_cast<long long>(request.size());
        const std::vector<unsigned char> reply = echo_reply(request);
        // Head plus half the body: a 264-byte reply has a 200-byte body, so 132 bytes go out and
        // the digest is never sent.
        const size_t half = 32 + (reply.size() - 64) / 2;
        switch (f) {
        case Fault::kEcho:
            if (c.write_all(reply.data(), reply.size())) c.wait_for_close(true);
            break;
        case Fault::kTrickle:
            for (size_t i = 0; i < reply.size() && !stop_; ++i) {
                if (!c.write_all(&reply[i], 1)) break;
                sleep_ms(50);
            }
            c.wait_for_close(true);
            break;
        case Fault::kTrickleThenStall: {
            const std::vector<unsigned char> head = huge_head();
            if (!c.write_all(head.data(), head.size())) break;
            const unsigned char byte = 'x';
            // At the default 1000 ms about 20 bytes of the promised 1048576 go out before the
            // silence.
            const auto until = Clock::now() + std::chrono::milliseconds(options_.trickle_ms);
            while (!stop_ && Clock::now() < until && c.write_all(&byte, 1)) sleep_ms(50);
            c.wait_for_close(false);
            break;
        }
        case Fault::kResetInBody: {
            c.write_all(reply.data(), half);
            sleep_ms(100);  // let the client take the head first
            // Zero linger turns the close() in accept_loop() into a reset. The SSL_free on the way
            // sends no alert, so TLS clients get the reset as well.
            linger lg{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            break;
        }
        case Fault::kHugeHeadThenClose: {
            const std::vector<unsigned char> head = huge_head();
            c.write_all(head.data(), head.size());
            sleep_ms(50);
            // Ends the stream right after the head, while the open receiving side lets the
            // client's last bytes be read.
            shutdown(fd, SHUT_WR);
            c.wait_for_close(true);
            break;
        }
        case Fault::kTlsAlertInReply:
            c.write_all(reply.data(), half);
            sleep_ms(100);
            SSL_shutdown(c.ssl);  // the close alert, in the middle of the body
            // The socket stays open, so the alert and not a TCP close is what the client meets.
            c.wait_for_close(false);
            break;
        default:
            break;
        }
    }
    // No SSL_shutdown here, so apart from kTlsAlertInReply a TLS connection ends without a close
    // alert. SSL_free leaves fd open.
    if (c.ssl != nullptr) SSL_free(c.ssl);
    ERR_clear_error();
}

}  // namespace testsupport
