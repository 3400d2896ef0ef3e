#include "serve.h"

#include "common.h"

#include <sealwire.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tool {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint32_t kMagic = 0x9EBAACE9u;
constexpr uint32_t kEncrypted = 0xFFFFFFFFu;
constexpr uint32_t kMaxBody = 1048576;  // what a receiver accepts
constexpr size_t kHead = 32;
constexpr size_t kDigest = 32;
constexpr uint32_t kInlineBody = 16384;            // decoded by the loop itself
constexpr size_t kLogQueue = 4096;                  // lines waiting for the writer
constexpr auto kStopGrace = milliseconds(250);      // for what is in flight at a stop
constexpr auto kLogFlush = milliseconds(250);       // for the log writer at the end
constexpr int kSpareDescriptors = 64;               // listen, epoll, pipes, log, files

// Event tags below the first connection number.
constexpr uint64_t kTagWake = 0, kTagDone = 1, kTagListen = 2, kFirstConn = 16;

// TLS record: content type 22 is a handshake, then the version and a length.
constexpr unsigned char kTlsHandshake = 22;
constexpr size_t kTlsRecordHead = 5;
constexpr size_t kTlsMaxRecord = 16384 + 2048;

void append(std::string &what, const std::string &part) {
    if (part.empty()) return;
    if (!what.empty()) what += ' ';
    what += part;
}

void set_blocking(int fd, bool blocking) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return;
    ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

void set_socket_timeouts(int fd, Clock::duration limit) {
    long ms = static_cast<long>(std::chrono::duration_cast<milliseconds>(limit).count());
    if (ms < 1) ms = 1;
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string peer_name(const sockaddr_in &a) {
    char ip[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

int ms_until(Clock::time_point now, Clock::time_point at) {
    if (at <= now) return 0;
    auto ms = std::chrono::duration_cast<milliseconds>(at - now).count() + 1;
    return ms > 100 ? 100 : static_cast<int>(ms);
}

}  // namespace

void hold_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // open gives the lowest free descriptor: this one.
        const int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null_fd >= 0 && null_fd != fd) ::close(null_fd);
    }
}

bool write_port_file(const std::string &path, int port) {
    const std::string text = std::to_string(port) + "\n";
    for (int attempt = 0; attempt < 16; ++attempt) {
        unsigned char nonce[8];
        if (ssl_generate_key(nonce, sizeof nonce) != 0) return false;
        const std::string tmp = path + "." + to_hex(nonce, sizeof nonce) + ".tmp";
        // A new file of our own: never one that is there already, nor
        // what a symlink planted under that name points to.
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              0644);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return false;
        bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ok = (::close(fd) == 0) && ok;
        // rename replaces `path` itself, also when it is a symlink.
        if (ok && std::rename(tmp.c_str(), path.c_str()) == 0) return true;
        const int saved = errno;
        ::unlink(tmp.c_str());
        errno = saved;
        return false;
    }
    errno = EEXIST;
    return false;
}

struct Server::Conn {
    uint64_t id = 0;
    long number = 0;
    int fd = -1;
    uint32_t addr = 0;
    std::string peer;
    Clock::time_point t0, first_byte_deadline, deadline, timer;
    bool has_timer = false;
    Stage stage = Stage::request;
    bool got_byte = false;
    bool idle = false;
    bool cut = false;  // the handshake was cut at its deadline
    void *hssl = nullptr;
    Job *job = nullptr;             // while its handshake is queued or running
    std::vector<unsigned char> in;  // the request as it comes
    size_t need = kHead;            // bytes of the whole request, once the head is in
    bool head_done = false;
    uint32_t body_len = 0;
    bool aes = false;
    std::vector<unsigned char> out;  // the reply
    size_t sent = 0;
    std::string what;  // the rest of the log line
};

// Work for a worker: a handshake or the decoding of a request and the
// encoding of its reply. The loop does not touch the connection meanwhile.
struct Server::Job {
    uint64_t id = 0;
    Stage stage = Stage::compute;
    int fd = -1;
    Clock::time_point deadline;  // of the whole exchange
    // When the handshake must end, set by the worker as it starts it (its
    // time in the queue does not count); the loop cuts the socket then.
    std::atomic<Clock::rep> handshake_end{0};
    std::vector<unsigned char> packet;
    uint32_t body_len = 0;
    bool aes = false;
    // results
    void *hssl = nullptr;
    std::string what;  // added to the log line
    bool ok = false;
    std::vector<unsigned char> reply;
};

Server::Server(ServeOptions options, LogSink log)
    : opt_(std::move(options)), log_(std::make_unique<LogQueue>(std::move(log), kLogQueue)) {}

Server::Server(ServeOptions options, int log_fd)
    : opt_(std::move(options)), log_(std::make_unique<LogQueue>(log_fd, kLogQueue)) {}

Server::~Server() {
    {
        std::lock_guard<std::mutex> lock(jobs_mutex_);
        quit_ = true;
    }
    jobs_cv_.notify_all();
    for (auto &t : workers_)
        if (t.joinable()) t.join();
    for (auto &kv : conns_) {
        if (kv.second->hssl) ssl_close(kv.second->hssl);
        ::close(kv.second->fd);
    }
    for (auto &job : done_)
        if (job->hssl) ssl_close(job->hssl);
    for (int fd : {listen_fd_, epoll_fd_, done_fd_, wake_[0], wake_[1]})
        if (fd >= 0) ::close(fd);
    log_->close(Clock::now());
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
    // Every held connection is a descriptor: raise the soft limit to what the
    // limits need, and hold fewer connections where the hard limit is lower.
    rlimit lim{};
    const rlim_t need = static_cast<rlim_t>(opt_.max_connections) + kSpareDescriptors +
                        2 * static_cast<rlim_t>(opt_.threads);
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < need) {
        lim.rlim_cur = lim.rlim_max < need ? lim.rlim_max : need;
        ::setrlimit(RLIMIT_NOFILE, &lim);
        ::getrlimit(RLIMIT_NOFILE, &lim);
        if (lim.rlim_cur < need) {
            const long room = static_cast<long>(lim.rlim_cur) - kSpareDescriptors -
                              2L * opt_.threads;
            opt_.max_connections = room > 1 ? static_cast<int>(room) : 1;
            message("sealwire serve: the descriptor limit is %ld: at most %d connections",
                    static_cast<long>(lim.rlim_cur), opt_.max_connections);
        }
    }

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(opt_.port));
    if (::inet_pton(AF_INET, opt_.bind.c_str(), &addr.sin_addr) != 1) {
        *error = "--bind: not an IPv4 address: " + opt_.bind;
        return false;
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        *error = "cannot bind " + opt_.bind + ":" + std::to_string(opt_.port) + ": " +
                 std::strerror(errno);
        if (errno == EADDRINUSE) *error += " (another program listens there; --port 0 picks a free port)";
        return false;
    }
    if (::listen(listen_fd_, SOMAXCONN) != 0) {
        *error = std::string("listen: ") + std::strerror(errno);
        return false;
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);

    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    done_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_fd_ < 0 || done_fd_ < 0) {
        *error = std::string("epoll: ") + std::strerror(errno);
        return false;
    }
    for (auto [fd, tag] : {std::pair{wake_[0], kTagWake}, {done_fd_, kTagDone},
                           {listen_fd_, kTagListen}}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = tag;
        if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            *error = std::string("epoll_ctl: ") + std::strerror(errno);
            return false;
        }
    }
    next_id_ = kFirstConn;
    for (int i = 0; i < opt_.threads; ++i) workers_.emplace_back(&Server::worker, this);
    return true;
}

void Server::stop() {
    stop_signal_ = true;
    if (wake_[1] >= 0) {
        ssize_t r = ::write(wake_[1], "x", 1);
        (void)r;  // a full pipe already holds a wake-up
    }
}

bool Server::on_worker(const Conn &c) const {
    return c.stage == Stage::handshake || c.stage == Stage::compute;
}

bool Server::is_idle(const Conn &c) const {
    return c.stage == Stage::request || c.stage == Stage::hello ||
           c.stage == Stage::tls_request;
}

void Server::track_idle(Conn &c, bool idle) {
    if (c.idle == idle) return;
    c.idle = idle;
    if (idle) {
        idle_.insert(c.id);
        idle_of_[c.addr].insert(c.id);
    } else {
        idle_.erase(c.id);
        auto it = idle_of_.find(c.addr);
        if (it != idle_of_.end()) {
            it->second.erase(c.id);
            if (it->second.empty()) idle_of_.erase(it);
        }
    }
}

void Server::set_timer(Conn &c, Clock::time_point at) {
    if (c.has_timer) timers_.erase({c.timer, c.id});
    c.timer = at;
    c.has_timer = true;
    timers_.insert({at, c.id});
}

void Server::pause_accepting(bool pause) {
    if (paused_ == pause || listen_fd_ < 0) return;
    paused_ = pause;
    epoll_event ev{};
    ev.events = pause ? 0u : static_cast<uint32_t>(EPOLLIN);
    ev.data.u64 = kTagListen;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &ev);
}

// The oldest idle connection of the address goes when the address is at its
// limit, the oldest idle one of all when the server is: a client that sends
// at once is never kept out by idle ones. False: no room and nobody to close.
bool Server::make_room(uint32_t addr) {
    auto open = open_of_.find(addr);
    if (open != open_of_.end() && open->second >= opt_.max_per_client) {
        auto idle = idle_of_.find(addr);
        if (idle == idle_of_.end()) return false;
        abandon(*conns_.at(*idle->second.begin()), "evicted");
    }
    if (conns_.size() >= static_cast<size_t>(opt_.max_connections)) {
        if (idle_.empty()) return false;
        abandon(*conns_.at(*idle_.begin()), "evicted");
    }
    return true;
}

void Server::accept_ready() {
    for (int i = 0; i < 256 && accepting_; ++i) {
        if (conns_.size() >= static_cast<size_t>(opt_.max_connections) && idle_.empty()) {
            pause_accepting(true);  // resumed when a connection ends
            return;
        }
        sockaddr_in peer{};
        socklen_t plen = sizeof peer;
        int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr *>(&peer), &plen,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: an idle connection makes room, or wait.
                if (!idle_.empty()) {
                    abandon(*conns_.at(*idle_.begin()), "evicted");
                    continue;
                }
                pause_accepting(true);
                retry_accept_ = Clock::now() + milliseconds(20);
            }
            return;
        }
        auto c = std::make_unique<Conn>();
        c->id = next_id_++;
        c->number = ++accepted_;
        c->fd = fd;
        c->addr = ntohl(peer.sin_addr.s_addr);
        c->peer = peer_name(peer);
        c->t0 = Clock::now();
        c->deadline = c->t0 + milliseconds(opt_.timeout_ms);
        c->first_byte_deadline = c->t0 + milliseconds(opt_.idle_timeout_ms);
        if (c->first_byte_deadline > c->deadline) c->first_byte_deadline = c->deadline;
        c->stage = opt_.tls ? Stage::hello : Stage::request;
        if (opt_.max_requests > 0 && accepted_ >= opt_.max_requests) stop_accepting();
        if (!make_room(c->addr)) {
            ::close(fd);
            ++exchanges_;
            ++failures_;
            log_->add("exchange " + std::to_string(c->number) + " peer=" + c->peer +
                      " tls=" + (opt_.tls ? "yes" : "no") +
                      " result=refused(per-client-limit) ms=0.0");
            continue;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        ev.data.u64 = c->id;
        if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            ::close(fd);
            continue;
        }
        Conn &ref = *c;
        conns_.emplace(c->id, std::move(c));
        ++open_of_[ref.addr];
        track_idle(ref, true);
        set_timer(ref, ref.first_byte_deadline);
        on_event(ref);  // bytes may have come with the connection
    }
}

void Server::stop_accepting() {
    accepting_ = false;
    if (listen_fd_ >= 0) {
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
        ::close(listen_fd_);
        listen_fd_ = -1;
    }
}

void Server::on_event(Conn &c) {
    switch (c.stage) {
    case Stage::request: read_plain(c); break;
    case Stage::hello: peek_hello(c); break;
    case Stage::tls_request: read_tls(c); break;
    case Stage::reply: write_reply(c); break;
    default: break;  // on a worker
    }
}

void Server::first_byte(Conn &c) {
    if (c.got_byte) return;
    c.got_byte = true;
    set_timer(c, c.deadline);
}

// Takes the head once it is in: what the rest must be, or the end.
// False: the connection is finished.
bool Server::take_head(Conn &c) {
    const unsigned char *head = c.in.data();
    c.body_len = be32(head + 24);
    c.aes = be32(head + 20) == kEncrypted;
    c.what = "cmd=" + std::to_string(be32(head + 16)) + " aes=" + (c.aes ? "yes" : "no");
    if (be32(head) != kMagic || c.body_len > kMaxBody) {
        // Not one of ours, or larger than any receiver takes: let the
        // library's parser say so, and read nothing more.
        unsigned char room[1];
        ssl_msg req{};
        req.buf = room;
        req.buf_len = sizeof room;
        const char *body_key = opt_.key.empty() ? nullptr : opt_.key.c_str();
        int rc = ssl_parse_packet(head, static_cast<int>(kHead), body_key,
                                  c.aes ? SSL_BODY_AES : SSL_BODY_PLAIN, &req);
        finish(c, "request=" + std::to_string(c.body_len) + " result=bad-head(" +
                      std::to_string(rc) + ")");
        return false;
    }
    c.head_done = true;
    c.need = kHead + c.body_len + kDigest;
    return true;
}

// Adds bytes read; hands the request on once whole. False: finished or handed on.
bool Server::took(Conn &c, const unsigned char *p, size_t n) {
    first_byte(c);
    c.in.insert(c.in.end(), p, p + n);
    if (!c.head_done && c.in.size() == kHead && !take_head(c)) return false;
    if (c.head_done && c.in.size() == c.need) {
        if (c.body_len > kInlineBody) {
            hand_to_worker(c, Stage::compute);
            return false;
        }
        // A small packet costs less to decode here than to hand over.
        Job job;
        job.packet = std::move(c.in);
        job.body_len = c.body_len;
        job.aes = c.aes;
        work(job);
        reply_with(c, job);
        return false;
    }
    return true;
}

void Server::read_plain(Conn &c) {
    unsigned char buf[65536];
    for (;;) {
        size_t want = c.need - c.in.size();
        if (want > sizeof buf) want = sizeof buf;
        ssize_t n = ::recv(c.fd, buf, want, 0);
        if (n > 0) {
            if (!took(c, buf, static_cast<size_t>(n))) return;
        } else if (n == 0) {
            abandon(c, "closed");
            return;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return;
        } else if (errno != EINTR) {
            abandon(c, "failed");
            return;
        }
    }
}

void Server::read_tls(Conn &c) {
    unsigned char buf[65536];
    for (;;) {
        size_t want = c.need - c.in.size();
        if (want > sizeof buf) want = sizeof buf;
        int n = ssl_recv(c.hssl, buf, static_cast<int>(want));
        if (n > 0) {
            if (!took(c, buf, static_cast<size_t>(n))) return;
        } else if (n == 0) {
            return;  // nothing more for now
        } else {
            const size_t stage_start = c.head_done ? kHead : 0;
            abandon(c, c.in.size() == stage_start ? "closed" : "failed");
            return;
        }
    }
}

// The handshake starts on a worker once the client's first record is in,
// so that a client that sends its hello slowly holds no worker.
void Server::peek_hello(Conn &c) {
    unsigned char buf[kTlsRecordHead + kTlsMaxRecord];
    for (;;) {
        ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_PEEK);
        if (n > 0) {
            first_byte(c);
            const size_t got = static_cast<size_t>(n);
            const bool whole =
                buf[0] != kTlsHandshake || got == sizeof buf ||
                (got >= kTlsRecordHead &&
                 got >= kTlsRecordHead + ((size_t{buf[3]} << 8) | buf[4]));
            if (whole) hand_to_worker(c, Stage::handshake);
            return;
        }
        if (n == 0) {
            abandon(c, "closed");
            return;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno != EINTR) {
            abandon(c, "failed");
            return;
        }
    }
}

void Server::write_reply(Conn &c) {
    while (c.sent < c.out.size()) {
        const size_t left = c.out.size() - c.sent;
        if (c.hssl) {
            int n = ssl_send(c.hssl, c.out.data() + c.sent, static_cast<int>(left));
            if (n > 0) c.sent += static_cast<size_t>(n);
            else if (n == 0) return;  // the socket is full: wait for room
            else {
                abandon(c, "failed");
                return;
            }
        } else {
            ssize_t n = ::send(c.fd, c.out.data() + c.sent, left, MSG_NOSIGNAL);
            if (n > 0) c.sent += static_cast<size_t>(n);
            else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            else if (n < 0 && errno == EINTR) continue;
            else {
                abandon(c, "failed");
                return;
            }
        }
    }
    if (!c.hssl) ::shutdown(c.fd, SHUT_WR);  // the reply ends with a FIN
    finish(c, "result=ok", true);
}

void Server::hand_to_worker(Conn &c, Stage stage) {
    auto job = std::make_unique<Job>();
    job->id = c.id;
    job->stage = stage;
    job->fd = c.fd;
    if (stage == Stage::handshake) {
        // The handshake blocks on the worker, within its own deadline from
        // its start; the exchange's deadline still holds while it waits.
        job->deadline = c.deadline;
        c.job = job.get();
        handshaking_.insert(c.id);
        set_blocking(c.fd, true);
        set_timer(c, c.deadline);
    } else {
        job->packet = std::move(c.in);
        c.in.clear();
        job->body_len = c.body_len;
        job->aes = c.aes;
        if (c.has_timer) timers_.erase({c.timer, c.id});
        c.has_timer = false;
    }
    c.stage = stage;
    track_idle(c, false);
    {
        std::lock_guard<std::mutex> lock(jobs_mutex_);
        jobs_.push_back(std::move(job));
    }
    jobs_cv_.notify_one();
}

void Server::worker() {
    for (;;) {
        std::unique_ptr<Job> job;
        {
            std::unique_lock<std::mutex> lock(jobs_mutex_);
            jobs_cv_.wait(lock, [&] { return quit_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        work(*job);
        {
            std::lock_guard<std::mutex> lock(jobs_mutex_);
            done_.push_back(std::move(job));
        }
        uint64_t one = 1;
        ssize_t r = ::write(done_fd_, &one, sizeof one);
        (void)r;  // a counter that cannot grow already wakes the loop
    }
}

void Server::work(Job &job) {
    if (job.stage == Stage::handshake) {
        auto end = Clock::now() + milliseconds(opt_.idle_timeout_ms);
        if (end > job.deadline) end = job.deadline;
        job.handshake_end = end.time_since_epoch().count();
        set_socket_timeouts(job.fd, end - Clock::now());
        job.hssl = ssl_accept(tls_ctx_, job.fd);
        if (!job.hssl) job.what = "result=handshake-failed detail=\"" + detail_error_text() + "\"";
        job.ok = job.hssl != nullptr;
        return;
    }
    const char *body_key = opt_.key.empty() ? nullptr : opt_.key.c_str();
    const int type = job.aes ? SSL_BODY_AES : SSL_BODY_PLAIN;
    std::vector<unsigned char> body(job.body_len > 0 ? job.body_len : 1);
    ssl_msg req{};
    req.buf = body.data();
    req.buf_len = static_cast<int32_t>(body.size());
    int rc = ssl_parse_packet(job.packet.data(), static_cast<int>(job.packet.size()), body_key,
                              type, &req);
    if (rc != SSL_PACKET_OK) {
        job.what = "request=" + std::to_string(job.body_len) + " result=parse-failed(" +
                   std::to_string(rc) + ")" + (job.aes && !body_key ? " no-key" : "");
        return;
    }
    job.what = "request=" + std::to_string(req.buf_len);
    ssl_msg rsp{};
    rsp.cmd = req.cmd;
    rsp.extra = opt_.reply_extra;
    if (opt_.echo) {
        rsp.buf = req.buf;
        rsp.buf_len = req.buf_len;
    } else {
        rsp.buf = reinterpret_cast<unsigned char *>(const_cast<char *>(opt_.reply_body.data()));
        rsp.buf_len = static_cast<int32_t>(opt_.reply_body.size());
    }
    // Room for the head, the digest and the AES padding of the body.
    job.reply.resize(static_cast<size_t>(rsp.buf_len) + kHead + kDigest + 32);
    int out_len = static_cast<int>(job.reply.size());
    rc = ssl_generate_packet(job.reply.data(), &out_len, body_key, type, &rsp);
    if (rc != SSL_PACKET_OK) {
        job.what += " result=generate-failed(" + std::to_string(rc) + ")";
        return;
    }
    job.reply.resize(static_cast<size_t>(out_len));
    job.what += " reply=" + std::to_string(rsp.buf_len);
    job.ok = true;
}

void Server::collect_done() {
    uint64_t count;
    ssize_t r = ::read(done_fd_, &count, sizeof count);
    (void)r;
    std::vector<std::unique_ptr<Job>> done;
    {
        std::lock_guard<std::mutex> lock(jobs_mutex_);
        done.swap(done_);
    }
    for (auto &job : done) {
        auto it = conns_.find(job->id);
        if (it == conns_.end()) {  // cannot happen: a connection on a worker stays
            if (job->hssl) ssl_close(job->hssl);
            continue;
        }
        Conn &c = *it->second;
        if (job->stage == Stage::handshake) {
            handshaking_.erase(c.id);
            c.job = nullptr;
            set_blocking(c.fd, false);
            if (!job->ok) {
                finish(c, job->what + (c.cut ? " cut=timeout" : ""));
                continue;
            }
            c.hssl = job->hssl;
            c.stage = Stage::tls_request;
            c.in.clear();
            track_idle(c, true);
            set_timer(c, c.deadline);
            if (stopping_ && Clock::now() >= grace_end_) {
                abandon(c, "stopped");
                continue;
            }
            read_tls(c);  // the request may be in already
            continue;
        }
        reply_with(c, *job);
    }
}

void Server::reply_with(Conn &c, Job &job) {
    append(c.what, job.what);
    if (!job.ok) {
        finish(c, "");
        return;
    }
    c.out = std::move(job.reply);
    c.sent = 0;
    c.stage = Stage::reply;
    track_idle(c, false);
    set_timer(c, c.deadline);
    write_reply(c);
}

// Ends a connection that is waiting on its client, with what it got so far.
void Server::abandon(Conn &c, const char *io) {
    const std::string why = std::string("(") + io + ")";
    switch (c.stage) {
    case Stage::hello: finish(c, "result=handshake-failed" + why); break;
    case Stage::reply: finish(c, "result=reply-not-sent" + why); break;
    default:
        if (c.head_done)
            finish(c, "request=" + std::to_string(c.body_len) + " result=short-request" + why);
        else
            finish(c, "result=no-request" + why);
        break;
    }
}

void Server::finish(Conn &c, const std::string &result, bool ok) {
    append(c.what, result);
    if (c.hssl) ssl_close(c.hssl);
    ::close(c.fd);  // also leaves the epoll set
    ++exchanges_;
    if (!ok) ++failures_;
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.1f", ms_since(c.t0));
    log_->add("exchange " + std::to_string(c.number) + " peer=" + c.peer +
              " tls=" + (opt_.tls ? "yes" : "no") + " " + c.what + " ms=" + ms);
    if (c.has_timer) timers_.erase({c.timer, c.id});
    track_idle(c, false);
    auto open = open_of_.find(c.addr);
    if (open != open_of_.end() && --open->second <= 0) open_of_.erase(open);
    conns_.erase(c.id);  // c is gone from here on
}

// The earliest end of a running handshake, or the latest time point.
Clock::time_point Server::next_handshake_end() const {
    Clock::time_point next = Clock::time_point::max();
    for (uint64_t id : handshaking_) {
        const Conn &c = *conns_.at(id);
        const Clock::rep end = c.job->handshake_end.load();
        if (!c.cut && end != 0) next = std::min(next, Clock::time_point(Clock::duration(end)));
    }
    return next;
}

void Server::expire(Clock::time_point now) {
    for (uint64_t id : handshaking_) {
        Conn &c = *conns_.at(id);
        const Clock::rep end = c.job->handshake_end.load();
        if (!c.cut && end != 0 && now >= Clock::time_point(Clock::duration(end))) {
            ::shutdown(c.fd, SHUT_RDWR);  // ends the worker's handshake
            c.cut = true;
        }
    }
    while (!timers_.empty() && timers_.begin()->first <= now) {
        const uint64_t id = timers_.begin()->second;
        timers_.erase(timers_.begin());
        Conn &c = *conns_.at(id);
        c.has_timer = false;
        if (c.stage == Stage::handshake) {
            ::shutdown(c.fd, SHUT_RDWR);  // ends the worker's handshake
            c.cut = true;
        } else if (!on_worker(c)) {
            abandon(c, "timeout");
        }
    }
}

// A stop: no new connections; those that have sent nothing close now, the
// rest get a short grace to be answered (cut_in_flight then cuts them).
void Server::begin_stop() {
    if (stopping_) return;
    stopping_ = true;
    grace_end_ = Clock::now() + kStopGrace;
    stop_accepting();
    std::vector<uint64_t> silent;
    for (auto &kv : conns_)
        if (is_idle(*kv.second) && !kv.second->got_byte) silent.push_back(kv.first);
    for (uint64_t id : silent) abandon(*conns_.at(id), "stopped");
}

void Server::cut_in_flight() {
    std::vector<uint64_t> ids;
    for (auto &kv : conns_) ids.push_back(kv.first);
    for (uint64_t id : ids) {
        Conn &c = *conns_.at(id);
        if (c.stage == Stage::handshake) {
            if (!c.cut) ::shutdown(c.fd, SHUT_RDWR);
            c.cut = true;
        } else if (!on_worker(c)) {
            abandon(c, "stopped");
        }
    }
}

void Server::run() {
    const auto started = Clock::now();
    epoll_event events[256];
    for (;;) {
        if (stop_signal_) begin_stop();
        auto now = Clock::now();
        if (accepting_ && opt_.duration_s > 0 &&
            std::chrono::duration<double>(now - started).count() >= opt_.duration_s)
            stop_accepting();
        if (!accepting_ && conns_.empty()) break;
        if (paused_ && now >= retry_accept_ &&
            (conns_.size() < static_cast<size_t>(opt_.max_connections) || !idle_.empty()))
            pause_accepting(false);

        int wait_ms = 100;
        if (!timers_.empty()) wait_ms = ms_until(now, timers_.begin()->first);
        if (!handshaking_.empty()) wait_ms = std::min(wait_ms, ms_until(now, next_handshake_end()));
        if (stopping_) wait_ms = std::min(wait_ms, ms_until(now, grace_end_));
        if (paused_) wait_ms = std::min(wait_ms, 20);  // out of descriptors: try again soon
        int n = ::epoll_wait(epoll_fd_, events, 256, wait_ms);
        for (int i = 0; i < n; ++i) {
            const uint64_t tag = events[i].data.u64;
            if (tag == kTagWake) {
                char drain[64];
                while (::read(wake_[0], drain, sizeof drain) > 0) {
                }
                stop_signal_ = true;  // only stop() and the stop signals write here
            } else if (tag == kTagDone) {
                collect_done();
            } else if (tag == kTagListen) {
                if (accepting_ && !stop_signal_) accept_ready();
            } else {
                auto it = conns_.find(tag);
                if (it != conns_.end()) on_event(*it->second);
            }
        }
        now = Clock::now();
        expire(now);
        if (stopping_ && now >= grace_end_) cut_in_flight();
    }
    {
        std::lock_guard<std::mutex> lock(jobs_mutex_);
        quit_ = true;
    }
    jobs_cv_.notify_all();
    for (auto &t : workers_)
        if (t.joinable()) t.join();
    log_->close(Clock::now() + kLogFlush);
}

}  // namespace tool
