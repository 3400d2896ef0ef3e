/*
 * Listens on loopback and serves each accepted connection on a worker thread, or on the accepting
 * thread itself when serial is set. serve() does the handshake if there is a TLS context, reads
 * one framed request, may store a copy and plays back the responder's bytes with the chosen
 * ending. Conn does the socket work and gives up once stopping_ is set or the connection's
 * deadline has passed. workers_ is guarded by mutex_ and requests_ by requests_mutex_; stop()
 * joins the threads before it releases what they use.
 */
#include "device_server.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <csignal>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include "test_support.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// One accepted connection, plain or TLS, with reads bounded by a deadline.
class Conn {
public:
    Conn(int fd, SSL *ssl, const std::atomic<bool> &stopping, Clock::time_point deadline)
        : fd_(fd), ssl_(ssl), stopping_(stopping), deadline_(deadline) {}

    bool expired() const { return stopping_.load() || Clock::now() >= deadline_; }

    // Waits up to 50 ms for the socket to be readable.
    bool wait_readable() {
        // Bytes OpenSSL has already decrypted no longer show on the socket, so poll() alone could
        // wait for data that is already here.
        if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return true;
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 50) > 0;
    }

    // Reads exactly n bytes; false on close, failure or deadline.
    bool read_exact(std::string &out, size_t n) {
        // Gathered apart and appended only when complete, so a failed read leaves out as it was
        // and serve() can add the rest of a request behind its head.
        std::string buf(n, '\0');
        size_t got = 0;
        while (got < n) {
            if (expired()) return false;
            if (!wait_readable()) continue;
            int r;
            if (ssl_ != nullptr) {
                r = SSL_read(ssl_, &buf[got], static_cast<int>(n - got));
                if (r <= 0) {
                    int e = SSL_get_error(ssl_, r);
                    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
                    return false;
                }
            } else {
                r = static_cast<int>(::recv(fd_, &buf[got], n - got, MSG_DONTWAIT));
                if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (r <= 0) return false;
            }
            got += static_cast<size_t>(r);
        }
        out += buf;
        return true;
    }

    bool write_all(const std::string &bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            if (expired()) return false;
            int r;
            if (ssl_ != nullptr) {
                r = SSL_write(ssl_, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
                if (r <= 0) {
                    int e = SSL_get_error(ssl_, r);
                    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
                    return false;
                }
            } else {
                // A client that has gone gives an error here rather than SIGPIPE; SSL_write has no
                // such flag, hence block_sigpipe().
                r = static_cast<int>(
                    ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL));
                if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (r <= 0) return false;
            }
            sent += static_cast<size_t>(r);
        }
        return true;
    }

    // Waits until the client has gone (or the deadline), reading and
    // dropping whatever it still sends.
    void drain_until_closed() {
        // The data is read only to be thrown away: on Linux, closing a socket with unread input
        // sends a reset, which can cost the client the end of the answer.
        char buf[4096];
        while (!expired()) {
            if (!wait_readable()) continue;
            int r = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf)
                                    : static_cast<int>(::recv(fd_, buf, sizeof buf, MSG_DONTWAIT));
            if (r > 0) continue;
            if (ssl_ != nullptr) {
                int e = SSL_get_error(ssl_, r);
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
                return;
            }
            if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            return;
        }
    }

    // Idles until the client has gone or the deadline, without reading.
    void idle() {
        while (!expired()) {
            // POLLIN is not asked for, so waiting request bytes do not end the poll; POLLRDHUP
            // tells of the client's close without a read.
            pollfd p{fd_, POLLRDHUP, 0};
            if (::poll(&p, 1, 50) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
        }
    }

private:
    int fd_;
    SSL *ssl_;
    const std::atomic<bool> &stopping_;
    Clock::time_point deadline_;
};

}  // namespace

// Throws when the context or the listening socket cannot be set up. No destructor runs then, so
// each failure path frees the context itself.
DeviceServer::DeviceServer(Options options) : options_(std::move(options)) {
    if (!options_.cert_file.empty() && !options_.key_file.empty()) {
        SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
        if (ctx == nullptr ||
            SSL_CTX_use_certificate_file(ctx, options_.cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, options_.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
            SSL_CTX_free(ctx);
            throw std::runtime_error("test TLS server context failed");
        }
        // With no session cache and every ticket ignored, each handshake is a full one and
        // resumed() stays 0.
        if (options_.refuse_resumption) {
            // Every ticket offered is ignored and a new one issued.
            SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
            SSL_CTX_set_session_ticket_cb(
                ctx, nullptr,
                [](SSL *, SSL_SESSION *, const unsigned char *, size_t, SSL_TICKET_STATUS,
                   void *) { return SSL_TICKET_RETURN_IGNORE_RENEW; },
                nullptr);
        }
        tls_ctx_ = ctx;
    }
    listen_fd_ = options_.ipv6 ? listen_loopback6(&port_, 128, options_.recv_buf)
                               : listen_loopback(&port_, 128, options_.recv_buf);
    if (listen_fd_ < 0) {
        SSL_CTX_free(static_cast<SSL_CTX *>(tls_ctx_));
        throw std::runtime_error("bind/listen failed");
    }
    acceptor_ = std::thread([this] { accept_loop(); });
}

DeviceServer::~DeviceServer() { stop(); }

void DeviceServer::stop() {
    if (stopping_.exchange(true)) return;
    // The acceptor goes first: once it has ended, no new worker can slip into workers_ behind
    // reap(true).
    if (acceptor_.joinable()) acceptor_.join();
    reap(true);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    // Only now, as the workers made their SSL objects from this context.
    SSL_CTX_free(static_cast<SSL_CTX *>(tls_ctx_));
    tls_ctx_ = nullptr;
}

std::vector<DeviceRequest> DeviceServer::requests() const {
    std::lock_guard<std::mutex> lock(requests_mutex_);
    return requests_;
}

// workers_ covers the threaded mode and serving_ the serial one. The state is checked before the
// clock, so a timeout of 0 still gives one answer.
bool DeviceServer::wait_idle(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        reap(false);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (workers_.empty() && serving_.load() == 0) return true;
        }
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Joins finished workers, or with all set the running ones too. The join happens under mutex_,
// which serve() itself never takes, so a worker cannot be stuck there waiting for it.
void DeviceServer::reap(bool all) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (all || it->done->load()) {
            // Join before erase: destroying a joinable std::thread ends the process.
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

// OpenSSL writes with write(): a client that has gone must not kill the test
// process on a server thread. The library's own calls run on other threads.
static void block_sigpipe() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

void DeviceServer::accept_loop() {
    if (options_.serial) block_sigpipe();
    while (!stopping_.load()) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Small writes go out at once (TLS session tickets would otherwise
        // wait for a delayed acknowledgement).
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        accepted_.fetch_add(1);
        if (options_.serial) {
            serving_.fetch_add(1);
            serve(fd);
            serving_.fetch_sub(1);
            continue;
        }
        // Before the lock below, because reap() takes the same non-recursive mutex.
        reap(false);
        auto done = std::make_shared<std::atomic<bool>>(false);
        // Held across start and insertion, so wait_idle() cannot find the list empty while a
        // started worker is not yet in it.
        std::lock_guard<std::mutex> lock(mutex_);
        workers_.push_back(Worker{std::thread([this, fd, done] {
                                      block_sigpipe();
                                      serve(fd);
                                      done->store(true);
                                  }),
                                  done});
    }
}

// Takes over fd: each way out closes it, after freeing the SSL object.
void DeviceServer::serve(int fd) {
    // One deadline for handshake, request, answer and ending together, 3000 ms by default; the
    // pauses between pieces count too.
    const auto deadline = Clock::now() + std::chrono::milliseconds(options_.hold_ms);
    const Mode mode = options_.mode;
    SSL *ssl = nullptr;
    if (tls_ctx_ != nullptr) {
        // The handshake on a blocking socket, each read bounded.
        timeval tv{0, 200 * 1000};
        // Makes a silent client's SSL_accept return with WANT_READ after 200 ms, so the loop gets
        // to check stopping_ and the deadline.
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ssl = SSL_new(static_cast<SSL_CTX *>(tls_ctx_));
        SSL_set_fd(ssl, fd);
        int r;
        while ((r = SSL_accept(ssl)) != 1) {
            int e = SSL_get_error(ssl, r);
            if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || stopping_.load() ||
                Clock::now() >= deadline) {
                SSL_free(ssl);
                ::close(fd);
                return;
            }
        }
        if (SSL_session_reused(ssl)) resumed_.fetch_add(1);
    }
    if (mode == Mode::CloseOnAccept) {
        SSL_free(ssl);
        ::close(fd);
        return;
    }
    if (mode == Mode::NoRead) {
        Conn(fd, nullptr, stopping_, deadline).idle();
        SSL_free(ssl);
        ::close(fd);
        return;
    }
    Conn conn(fd, ssl, stopping_, deadline);
    if (mode == Mode::CloseInRequest) {
        std::string first;
        conn.read_exact(first, 100);
        SSL_free(ssl);
        ::close(fd);
        return;
    }
    DeviceRequest req;
    bool ok = conn.read_exact(req.raw, 32);
    if (ok) {
        req.head = decode_head(req.raw);
        // A request is never near this size; refuse rather than allocate it.
        ok = req.head.len <= (16u << 20) && conn.read_exact(req.raw, size_t{req.head.len} + 32);
    }
    if (ok) {
        // For len 100, raw is 164 bytes: head 0 to 31, body 32 to 131, digest 132 to 163.
        req.body = req.raw.substr(32, req.head.len);
        req.digest = req.raw.substr(32 + req.head.len, 32);
        // Stored before the answer goes out, so a client that has its reply finds its request in
        // requests(). Past kMaxRecorded a request is still answered, just not kept.
        std::lock_guard<std::mutex> lock(requests_mutex_);
        if (options_.record && requests_.size() < kMaxRecorded) requests_.push_back(req);
    }
    bool alert_sent = false;
    if (ok && mode == Mode::Reply && options_.responder) {
        const std::string answer = options_.responder(req);
        // Clamped to 0 and the answer's size. With 100 bytes, whole_first 32 and piece 30, the
        // writes are 32, 30, 30 and 8 bytes.
        size_t at = std::min(answer.size(), static_cast<size_t>(std::max(options_.whole_first, 0)));
        bool sent = at == 0 || conn.write_all(answer.substr(0, at));
        const size_t piece = options_.piece > 0 ? static_cast<size_t>(options_.piece) : answer.size();
        for (; sent && at < answer.size(); at += piece) {
            if (at > 0 && options_.piece_gap_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(options_.piece_gap_ms));
            sent = conn.write_all(answer.substr(at, piece));
        }
        switch (options_.ending) {
        case Ending::WaitForClose:
            conn.drain_until_closed();
            break;
        case Ending::Reset: {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the head goes first
            // Lingering for zero seconds makes close() drop unsent data and send a reset. This
            // case closes by itself, as the common end would first send a close alert.
            linger lg{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            SSL_free(ssl);
            ::close(fd);
            return;
        }
        case Ending::ShutdownWrite:
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ::shutdown(fd, SHUT_WR);
            conn.drain_until_closed();
            break;
        case Ending::CloseAlert:
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (ssl != nullptr) SSL_shutdown(ssl);  // in the middle of the body
            // A second SSL_shutdown at the end would try to read the client's own alert.
            alert_sent = true;
            conn.idle();
            break;
        }
    } else if (ok && mode == Mode::Silent) {
        conn.drain_until_closed();
    }
    // CloseAfterRead and every failure end here.
    if (ssl != nullptr) {
        if (!alert_sent) SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    ::close(fd);
}

// For cmd 7 and len 100 the reply has cmd 8 and extra 99. The other head fields are kept as they
// came.
std::string echo_reply(const DeviceRequest &request) {
    PacketHead head = request.head;
    head.reserved = 0;
    head.cmd += 1;
    head.extra = head.len - 1;
    return encode_head(head) + request.body + request.digest;
}

}  // namespace testsupport
