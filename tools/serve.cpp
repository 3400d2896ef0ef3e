#include "serve.h"

#include "common.h"
#include "serve_loop.h"
#include "serve_net.h"
#include "serve_tls.h"

#include <sealwire.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tool {

namespace {

using std::chrono::milliseconds;

constexpr size_t kLogQueue = 4096;              // lines waiting for the writer
constexpr auto kLogFlush = milliseconds(250);   // for the log writer at the end
constexpr int kSpareDescriptors = 64;           // listen, pipes, log, files
constexpr int kMaxLoops = 64;

}  // namespace

bool is_ip_literal(const std::string &text) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    return !text.empty() && parse_address(text, 0, &ss, &len);
}

int loop_count(int loops) {
    if (loops > 0) return std::min(loops, kMaxLoops);
    const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    return static_cast<int>(std::max(1L, std::min<long>(cpus, kMaxLoops)));
}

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


Server::Server(ServeOptions options, LogSink log)
    : opt_(std::move(options)), log_(std::make_unique<LogQueue>(std::move(log), kLogQueue)) {}

Server::Server(ServeOptions options, int log_fd)
    : opt_(std::move(options)), log_(std::make_unique<LogQueue>(log_fd, kLogQueue)) {}

// Ends the worker threads; a second call finds nothing to join.
void Server::stop_workers() {
    {
        std::lock_guard<std::mutex> lock(jobs_mutex_);
        quit_ = true;
    }
    jobs_cv_.notify_all();
    for (auto &t : workers_)
        if (t.joinable()) t.join();
}

Server::~Server() {
    stop_workers();
    loops_.clear();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    for (int fd : {wake_[0], wake_[1]})
        if (fd >= 0) ::close(fd);
    log_->close(Clock::now());
}

bool Server::start(std::string *error) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    if (opt_.tls) {
        // The library's server context judges the files first, so that a
        // refusal is told as a host of the library sees it (its queued
        // reasons included); the handshakes run on a context of our own.
        void *checked = ssl_create(SSL_MODE_SERVER);
        if (!checked) {
            *error = "ssl_create failed: detail error " + detail_error_text();
            return false;
        }
        const bool cert_ok = ssl_set_cert(checked, opt_.cert.c_str(), SSL_FILE_PEM,
                                          opt_.cert_key.c_str(), SSL_FILE_PEM) == 0;
        const bool ca_ok = cert_ok && (opt_.client_ca.empty() ||
                                       ssl_set_client_ca(checked, opt_.client_ca.c_str()) == 0);
        ssl_destroy(checked);
        if (!cert_ok) {
            *error = "ssl_set_cert refused the certificate " + opt_.cert + " with the key " +
                     opt_.cert_key + " (missing, not PEM, encrypted, or not a pair)";
            return false;
        }
        if (!ca_ok) {
            *error = "ssl_set_client_ca refused the CA file " + opt_.client_ca +
                     " (missing, not a regular file, or no PEM certificate in it)";
            return false;
        }
        tls_ctx_ = make_tls_server_context(opt_.cert, opt_.cert_key, opt_.client_ca, error);
        if (!tls_ctx_) return false;
    }
    const int loops = loop_count(opt_.loops);
    // Every held connection is a descriptor: raise the soft limit to what the
    // limits need, and hold fewer connections where the hard limit is lower.
    opt_.max_connections =
        fit_descriptor_limit(opt_.max_connections, kSpareDescriptors + 2L * loops);

    sockaddr_storage addr{};
    socklen_t addr_len = 0;
    if (!parse_address(opt_.bind, opt_.port, &addr, &addr_len)) {
        *error = "--bind: not an IPv4 or IPv6 address: " + opt_.bind;
        return false;
    }
    // One listening socket that every loop watches with EPOLLEXCLUSIVE: a
    // new connection wakes one loop that is waiting, so a loop busy with a
    // handshake, or not running at all on a loaded machine, leaves it to
    // another (with a socket per loop, SO_REUSEPORT would tie each
    // connection to one loop by a hash of its addresses, whatever that loop
    // is doing).
    listen_fd_ = open_listener(addr, addr_len, listening_on(), &port_, error);
    if (listen_fd_ < 0) return false;

    unsigned char key[8];
    if (ssl_generate_key(key, sizeof key) == 0) std::memcpy(&hash_key_, key, sizeof key);
    clients_ = std::make_unique<ClientTable>(static_cast<size_t>(opt_.max_connections));
    for (int i = 0; i < loops; ++i) {
        loops_.push_back(std::make_unique<Loop>(*this, listen_fd_, clients_->capacity()));
        if (!loops_.back()->open(error)) return false;
    }
    std::lock_guard<std::mutex> lock(jobs_mutex_);
    for (int i = 0; i < opt_.threads; ++i) workers_.emplace_back(&Server::worker, this);
    return true;
}

std::string Server::listening_on() const {
    const bool v6 = opt_.bind.find(':') != std::string::npos;
    const std::string port = std::to_string(port_ ? port_ : opt_.port);
    return v6 ? "[" + opt_.bind + "]:" + port : opt_.bind + ":" + port;
}

void Server::stop() {
    stop_signal_ = true;
    if (wake_[1] >= 0) {
        ssize_t r = ::write(wake_[1], "x", 1);
        (void)r;  // a full pipe already holds a wake-up
    }
}

// Every loop is woken to see the flag: shutting the shared socket down
// wakes only one of those waiting on it (EPOLLEXCLUSIVE).
void Server::stop_accepting() {
    if (!accepting_.exchange(false)) return;
    ::shutdown(listen_fd_, SHUT_RDWR);
    for (const auto &loop : loops_) loop->wake();
}

Server::Loop *Server::oldest_idle(long slot) const {
    Loop *best = nullptr;
    long oldest = kNoIdle;
    for (const auto &loop : loops_) {
        const long n = slot < 0 ? loop->oldest_idle() : loop->oldest_idle(static_cast<size_t>(slot));
        if (n < oldest) {
            oldest = n;
            best = loop.get();
        }
    }
    return best;
}

void Server::queue_job(std::unique_ptr<Job> job) {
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
        Loop *loop = job->loop;
        loop->job_done(std::move(job));
    }
}

void Server::work(Job &job) const {
    const char *body_key = opt_.key.empty() ? nullptr : opt_.key.c_str();
    const int type = job.aes ? SSL_BODY_AES : SSL_BODY_PLAIN;
    // The decoded body lives only until the reply is made: one buffer per
    // thread, grown to the largest body it has seen.
    static thread_local std::vector<unsigned char> body;
    body.resize(std::max<size_t>(body.size(), job.body_len > 0 ? job.body_len : 1));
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
    job.what = "request=";
    job.what += std::to_string(req.buf_len);
    // Answered all the same: the digest is the client's business.
    if (!digest_mismatch(job.packet.data()).empty()) job.what += " digest-mismatch";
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
    job.reply.resize(static_cast<size_t>(rsp.buf_len) + kHead + kPacketDigest + 32);
    int out_len = static_cast<int>(job.reply.size());
    rc = ssl_generate_packet(job.reply.data(), &out_len, body_key, type, &rsp);
    if (rc != SSL_PACKET_OK) {
        job.what += " result=generate-failed(" + std::to_string(rc) + ")";
        return;
    }
    job.reply.resize(static_cast<size_t>(out_len));
    job.what += " reply=";
    job.what += std::to_string(rsp.buf_len);
    job.ok = true;
}

void Server::run() {
    const auto started = Clock::now();
    std::vector<std::thread> others;
    for (size_t i = 1; i < loops_.size(); ++i)
        others.emplace_back(&Loop::run, loops_[i].get(), started);
    loops_[0]->run(started);
    for (auto &t : others) t.join();
    for (const auto &loop : loops_) {
        exchanges_ += loop->exchanges;
        failures_ += loop->failures;
    }
    stop_workers();
    log_->close(Clock::now() + kLogFlush);
}

}  // namespace tool
