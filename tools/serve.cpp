#include "serve.h"

#include "common.h"

#include <sealwire.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tool {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kMagic = 0x9EBAACE9u;
constexpr uint32_t kEncrypted = 0xFFFFFFFFu;
constexpr uint32_t kMaxBody = 1048576;  // what a receiver accepts
constexpr size_t kHead = 32;
constexpr size_t kDigest = 32;
constexpr size_t kQueueLimit = 64;

enum class Io { ok, closed, timeout, failed };

const char *io_name(Io r) {
    switch (r) {
    case Io::ok: return "ok";
    case Io::closed: return "closed";
    case Io::timeout: return "timeout";
    default: return "failed";
    }
}

// One accepted connection, plain or TLS; every read and write is bounded by
// the socket time-outs and by the exchange's deadline.
struct Link {
    int fd;
    void *hssl;
    Clock::time_point deadline;

    bool overdue() const { return Clock::now() >= deadline; }

    Io read_exact(unsigned char *buf, size_t len) {
        size_t got = 0;
        while (got < len) {
            if (overdue()) return Io::timeout;
            const int want = static_cast<int>(len - got);
            if (hssl) {
                int n = ssl_recv(hssl, buf + got, want);
                if (n > 0) {
                    got += static_cast<size_t>(n);
                } else if (n < 0) {
                    return got == 0 ? Io::closed : Io::failed;
                }
                // 0: the socket's receive time-out passed; try until the deadline
            } else {
                ssize_t n = ::recv(fd, buf + got, static_cast<size_t>(want), 0);
                if (n > 0) {
                    got += static_cast<size_t>(n);
                } else if (n == 0) {
                    return Io::closed;
                } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                    return Io::failed;
                }
            }
        }
        return Io::ok;
    }

    Io write_all(const unsigned char *buf, size_t len) {
        size_t done = 0;
        while (done < len) {
            if (overdue()) return Io::timeout;
            const int want = static_cast<int>(len - done);
            if (hssl) {
                int n = ssl_send(hssl, buf + done, want);
                if (n > 0) done += static_cast<size_t>(n);
                else if (n < 0) return Io::failed;
            } else {
                ssize_t n = ::send(fd, buf + done, static_cast<size_t>(want), MSG_NOSIGNAL);
                if (n > 0) done += static_cast<size_t>(n);
                else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
                    return Io::failed;
            }
        }
        return Io::ok;
    }
};

void set_socket_timeouts(int fd, int ms) {
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

std::string peer_name(const sockaddr_in &a) {
    char ip[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

}  // namespace

Server::Server(ServeOptions options, LogSink log) : opt_(std::move(options)), log_(std::move(log)) {}

Server::~Server() {
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        quit_ = true;
        drop_queued_ = true;
    }
    queue_cv_.notify_all();
    for (auto &t : workers_)
        if (t.joinable()) t.join();
    for (auto &c : queue_) ::close(c.fd);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
    if (tls_ctx_) ssl_destroy(tls_ctx_);
}

bool Server::start(std::string *error) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    if (opt_.tls) {
        tls_ctx_ = ssl_create(SSL_MODE_SERVER);
        if (!tls_ctx_) {
            *error = "ssl_create failed: detail error " + detail_error_text();
            return false;
        }
        if (ssl_set_cert(tls_ctx_, opt_.cert.c_str(), SSL_FILE_PEM, opt_.cert_key.c_str(),
                         SSL_FILE_PEM) != 0) {
            *error = "ssl_set_cert refused the certificate " + opt_.cert + " with the key " +
                     opt_.cert_key + " (missing, not PEM, encrypted, or not a pair)";
            return false;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(opt_.port));
    if (::inet_pton(AF_INET, opt_.bind.c_str(), &addr.sin_addr) != 1) {
        *error = "--bind: not an IPv4 address: " + opt_.bind;
        return false;
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        *error = "cannot bind " + opt_.bind + ":" + std::to_string(opt_.port) + ": " +
                 std::strerror(errno);
        return false;
    }
    if (::listen(listen_fd_, 128) != 0) {
        *error = std::string("listen: ") + std::strerror(errno);
        return false;
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);

    slots_.resize(static_cast<size_t>(opt_.threads));
    for (size_t i = 0; i < slots_.size(); ++i) workers_.emplace_back(&Server::worker, this, i);
    return true;
}

void Server::stop() {
    stop_signal_ = true;
    if (wake_[1] >= 0) {
        ssize_t r = ::write(wake_[1], "x", 1);
        (void)r;  // a full pipe already holds a wake-up
    }
}

void Server::reap_overdue() {
    // Cutting the socket wakes a worker blocked in a read, a write or a
    // handshake; the slot lock keeps the descriptor from being reused meanwhile.
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(slot_mutex_);
    for (auto &s : slots_) {
        if (s.fd >= 0 && !s.cut && now >= s.deadline) {
            ::shutdown(s.fd, SHUT_RDWR);
            s.cut = true;
        }
    }
}

void Server::run() {
    const auto started = Clock::now();
    long accepted = 0;
    bool accepting = true;
    for (;;) {
        if (stop_signal_) {
            if (accepting) {
                std::lock_guard<std::mutex> lock(queue_mutex_);
                drop_queued_ = true;
            }
            accepting = false;
        }
        if (accepting && opt_.duration_s > 0 &&
            std::chrono::duration<double>(Clock::now() - started).count() >= opt_.duration_s)
            accepting = false;
        if (accepting && opt_.max_requests > 0 && accepted >= opt_.max_requests)
            accepting = false;
        bool room = true;
        {
            std::lock_guard<std::mutex> lock(queue_mutex_);
            if (!accepting && queue_.empty() && busy_ == 0) break;
            if (drop_queued_) {
                for (auto &c : queue_) ::close(c.fd);
                queue_.clear();
            }
            room = queue_.size() < kQueueLimit;
        }
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        const nfds_t nfds = (accepting && room) ? 2 : 1;
        int r = ::poll(fds, nfds, 100);
        reap_overdue();
        if (r <= 0) continue;
        if (fds[0].revents & POLLIN) {
            char drain[64];
            while (::read(wake_[0], drain, sizeof drain) > 0) {
            }
            stop_signal_ = true;  // only stop() and the stop signals write here
            continue;
        }
        if (nfds < 2 || !(fds[1].revents & POLLIN)) continue;
        sockaddr_in peer{};
        socklen_t plen = sizeof peer;
        int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr *>(&peer), &plen, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                ::poll(nullptr, 0, 50);  // out of descriptors: let exchanges end first
            continue;
        }
        ++accepted;
        {
            std::lock_guard<std::mutex> lock(queue_mutex_);
            queue_.push_back(Connection{fd, accepted, peer_name(peer)});
        }
        queue_cv_.notify_one();
    }
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
    }
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        quit_ = true;
    }
    queue_cv_.notify_all();
    for (auto &t : workers_)
        if (t.joinable()) t.join();
}

void Server::worker(size_t index) {
    for (;;) {
        Connection c;
        {
            std::unique_lock<std::mutex> lock(queue_mutex_);
            queue_cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
            if (queue_.empty()) return;
            c = queue_.front();
            queue_.pop_front();
            if (drop_queued_) {
                ::close(c.fd);
                continue;
            }
            ++busy_;
        }
        handle(c, index);
        {
            std::lock_guard<std::mutex> lock(queue_mutex_);
            --busy_;
        }
    }
}

void Server::handle(const Connection &c, size_t slot_index) {
    const auto t0 = Clock::now();
    Link link{c.fd, nullptr, t0 + std::chrono::milliseconds(opt_.timeout_ms)};
    {
        std::lock_guard<std::mutex> lock(slot_mutex_);
        slots_[slot_index] = Slot{c.fd, link.deadline, false};
    }
    set_socket_timeouts(c.fd, opt_.timeout_ms);

    std::string what;  // the rest of the log line
    bool ok = false;
    const char *body_key = opt_.key.empty() ? nullptr : opt_.key.c_str();

    [&] {
        if (opt_.tls) {
            link.hssl = ssl_accept(tls_ctx_, c.fd);
            if (!link.hssl) {
                what = "result=handshake-failed detail=\"" + detail_error_text() + "\"";
                return;
            }
        }
        unsigned char head[kHead];
        Io io = link.read_exact(head, kHead);
        if (io != Io::ok) {
            what = std::string("result=no-request(") + io_name(io) + ")";
            return;
        }
        const uint32_t len = be32(head + 24);
        const bool aes = be32(head + 20) == kEncrypted;
        what = "cmd=" + std::to_string(be32(head + 16)) + " aes=" + (aes ? "yes" : "no");
        ssl_msg req{};
        if (be32(head) != kMagic || len > kMaxBody) {
            // Not one of ours, or larger than any receiver takes: let the
            // library's parser say so, and read nothing more.
            unsigned char room[1];
            req.buf = room;
            req.buf_len = sizeof room;
            int rc = ssl_parse_packet(head, static_cast<int>(kHead), body_key,
                                      aes ? SSL_BODY_AES : SSL_BODY_PLAIN, &req);
            what += " request=" + std::to_string(len) + " result=bad-head(" +
                    std::to_string(rc) + ")";
            return;
        }
        std::vector<unsigned char> packet(kHead + len + kDigest);
        std::memcpy(packet.data(), head, kHead);
        io = link.read_exact(packet.data() + kHead, len + kDigest);
        if (io != Io::ok) {
            what += " request=" + std::to_string(len) + " result=short-request(" +
                    io_name(io) + ")";
            return;
        }
        std::vector<unsigned char> body(len > 0 ? len : 1);
        req.buf = body.data();
        req.buf_len = static_cast<int32_t>(body.size());
        int rc = ssl_parse_packet(packet.data(), static_cast<int>(packet.size()), body_key,
                                  aes ? SSL_BODY_AES : SSL_BODY_PLAIN, &req);
        if (rc != SSL_PACKET_OK) {
            what += " request=" + std::to_string(len);
            what += std::string(" result=parse-failed(") + std::to_string(rc) + ")" +
                    (aes && !body_key ? " no-key" : "");
            return;
        }
        what += " request=" + std::to_string(req.buf_len);
        ssl_msg rsp{};
        rsp.cmd = req.cmd;
        rsp.extra = opt_.reply_extra;
        if (opt_.echo) {
            rsp.buf = req.buf;
            rsp.buf_len = req.buf_len;
        } else {
            rsp.buf = reinterpret_cast<unsigned char *>(&opt_.reply_body[0]);
            rsp.buf_len = static_cast<int32_t>(opt_.reply_body.size());
        }
        // Room for the head, the digest and the AES padding of the body.
        std::vector<unsigned char> out(static_cast<size_t>(rsp.buf_len) + kHead + kDigest + 32);
        int out_len = static_cast<int>(out.size());
        rc = ssl_generate_packet(out.data(), &out_len, body_key,
                                 aes ? SSL_BODY_AES : SSL_BODY_PLAIN, &rsp);
        if (rc != SSL_PACKET_OK) {
            what += " result=generate-failed(" + std::to_string(rc) + ")";
            return;
        }
        what += " reply=" + std::to_string(rsp.buf_len);
        io = link.write_all(out.data(), static_cast<size_t>(out_len));
        if (io != Io::ok) {
            what += std::string(" result=reply-not-sent(") + io_name(io) + ")";
            return;
        }
        if (!link.hssl) ::shutdown(c.fd, SHUT_WR);  // the reply ends with a FIN
        what += " result=ok";
        ok = true;
    }();

    if (link.hssl) ssl_close(link.hssl);
    bool cut;
    {
        std::lock_guard<std::mutex> lock(slot_mutex_);
        cut = slots_[slot_index].cut;
        slots_[slot_index] = Slot{};
        ::close(c.fd);
    }
    ++exchanges_;
    if (!ok) ++failures_;
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.1f", ms_since(t0));
    log_("exchange " + std::to_string(c.number) + " peer=" + c.peer +
         " tls=" + (opt_.tls ? "yes" : "no") + " " + what + (cut ? " cut=timeout" : "") +
         " ms=" + ms);
}

}  // namespace tool
