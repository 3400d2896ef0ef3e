#include "serve_loop.h"

#include "serve_net.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tool {

namespace {

using std::chrono::milliseconds;

constexpr auto kStopGrace = milliseconds(250);  // for what is in flight at a stop
constexpr int kAcceptBatch = 1;                 // connections one wake-up of a loop accepts

}  // namespace

Server::Loop::~Loop() {
    for (auto &kv : conns_) ::close(kv.second->fd);  // each SSL goes with its Conn
}

bool Server::Loop::open(std::string *error) {
    if (!poll_.open(kTagDone, error)) return false;
    // The wake-up pipe and the stop descriptor are never drained: every
    // loop sees them.
    for (int fd : {s_.wake_[0], s_.stop_fd_}) {
        if (fd >= 0 && !poll_.add(fd, EPOLLIN, kTagWake)) {
            *error = std::string("epoll_ctl: ") + std::strerror(errno);
            return false;
        }
    }
    watching_wake_ = true;
    listen(true);
    if (!listening_) {
        *error = std::string("epoll_ctl: ") + std::strerror(errno);
        return false;
    }
    return true;
}

void Server::Loop::listen(bool on) {
    if (on == listening_) return;
    if (on) {
        listening_ = poll_.add(listen_fd_, EPOLLIN | EPOLLEXCLUSIVE, kTagListen);
    } else {
        poll_.remove(listen_fd_);
        listening_ = false;
    }
}

void Server::Loop::request_eviction(const Eviction &e) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        evictions_.push_back(e);
    }
    wake();
}

void Server::Loop::answer_eviction(const Eviction &e) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_.push_back(e);
    }
    wake();
}

void Server::Loop::job_done(std::unique_ptr<Job> job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_.push_back(std::move(job));
    }
    wake();
}

void Server::Loop::set_timer(Conn &c, Clock::time_point at) { timers_.arm(c.timer, c.id, at); }

void Server::Loop::clear_timer(Conn &c) { timers_.disarm(c.timer, c.id); }

void Server::Loop::accept_ready() {
    const ServeOptions &opt = s_.opt_;
    // One connection per wake-up: while this loop serves it, another
    // waiting loop is woken for the next (the socket reports again to this
    // one, level-triggered, while connections wait).
    for (int i = 0; i < kAcceptBatch && listening_ && s_.accepting_; ++i) {
        if (s_.open_.load(std::memory_order_acquire) >= opt.max_connections &&
            !s_.oldest_idle(-1)) {
            listen(false);  // tried again soon, or when a connection ends here
            paused_ = true;
            retry_accept_ = Clock::now() + milliseconds(20);
            return;
        }
        sockaddr_storage peer{};
        socklen_t plen = sizeof peer;
        int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr *>(&peer), &plen,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: an idle connection makes room, or wait.
                if (!idle_.empty()) {
                    evict_oldest(-1);
                    continue;
                }
                listen(false);
                paused_ = true;
                retry_accept_ = Clock::now() + milliseconds(20);
            }
            return;
        }
        const long number = s_.accepted_.fetch_add(1, std::memory_order_acq_rel) + 1;
        if (opt.max_requests > 0 && number >= opt.max_requests) s_.stop_accepting();
        if (opt.max_requests > 0 && number > opt.max_requests) {
            ::close(fd);  // came in beside the last one, in another loop
            continue;
        }
        Peer from = peer_of(peer, s_.hash_key_);
        auto c = std::make_unique<Conn>();
        c->id = kFirstConn + static_cast<uint64_t>(number);
        c->number = number;
        c->fd = fd;
        c->peer = std::move(from.name);
        c->t0 = Clock::now();
        c->deadline = c->t0 + milliseconds(opt.timeout_ms);
        c->first_byte_deadline = c->t0 + milliseconds(opt.idle_timeout_ms);
        if (c->first_byte_deadline > c->deadline) c->first_byte_deadline = c->deadline;
        c->tag = from.tag;
        c->stage = Stage::admission;
        // A plain reply is one write ended by a FIN, which sends at once;
        // a TLS reply and its close notice are two.
        int one = 1;
        if (opt.tls) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Conn &ref = *c;
        conns_.emplace(ref.id, std::move(c));
        set_timer(ref, ref.first_byte_deadline);
        admit(ref);
    }
}

// From now on the connection's events come through epoll (edge-triggered:
// one report per change, so each handler reads or writes until it would
// block). Adding it reports what is already there.
void Server::Loop::watch(Conn &c) {
    if (!poll_.add(c.fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, c.id))
        finish(c, "result=failed(epoll)");
}

void Server::Loop::on_event(Conn &c) {
    switch (c.stage) {
    case Stage::request: read_plain(c); break;
    case Stage::hello: peek_hello(c); break;
    case Stage::handshake: handshake(c); break;
    case Stage::tls_request: read_tls(c); break;
    case Stage::reply: write_reply(c); break;
    case Stage::admission: break;  // read once admitted
    case Stage::compute: break;    // on a worker
    }
}

void Server::Loop::collect_done() {
    poll_.take_wakes();
    std::vector<std::unique_ptr<Job>> done;
    std::vector<Eviction> evictions, answers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done.swap(done_);
        evictions.swap(evictions_);
        answers.swap(answers_);
    }
    for (const Eviction &e : evictions) serve_eviction(e);
    for (const Eviction &e : answers) take_answer(e);
    for (auto &job : done) {
        auto it = conns_.find(job->id);
        if (it != conns_.end()) reply_with(*it->second, *job);  // a connection on a worker stays
    }
}

// A connection on a worker has no timer: the worker's job ends by itself.
void Server::Loop::expire(Clock::time_point now) {
    uint64_t id = 0;
    while (timers_.pop_due(now, &id)) {
        Conn &c = *conns_.at(id);
        c.timer.armed = false;
        abandon(c, "timeout");
    }
}

// A stop: no new connections; those that have sent nothing close now, the
// rest get a short grace to be answered (cut_in_flight then cuts them).
void Server::Loop::begin_stop() {
    if (stopping_) return;
    stopping_ = true;
    grace_end_ = Clock::now() + kStopGrace;
    s_.stop_accepting();
    listen(false);
    std::vector<uint64_t> silent;
    for (auto &kv : conns_)
        if (is_idle(*kv.second) && !kv.second->got_byte) silent.push_back(kv.first);
    for (uint64_t id : silent) abandon(*conns_.at(id), "stopped");
}

void Server::Loop::cut_in_flight() {
    std::vector<uint64_t> ids;
    for (auto &kv : conns_)
        if (kv.second->stage != Stage::compute) ids.push_back(kv.first);
    for (uint64_t id : ids) abandon(*conns_.at(id), "stopped");
}

void Server::Loop::run(Clock::time_point started) {
    const ServeOptions &opt = s_.opt_;
    epoll_event events[256];
    for (;;) {
        if (s_.stop_signal_) begin_stop();
        auto now = Clock::now();
        if (s_.accepting_ && opt.duration_s > 0 &&
            std::chrono::duration<double>(now - started).count() >= opt.duration_s)
            s_.stop_accepting();
        if (!s_.accepting_) listen(false);
        if (!s_.accepting_ && conns_.empty()) break;
        if (paused_ && s_.accepting_ && now >= retry_accept_ &&
            (s_.open_.load(std::memory_order_acquire) < opt.max_connections || s_.oldest_idle(-1))) {
            paused_ = false;
            listen(true);
        }

        int wait_ms = timers_.wait_ms(now);
        if (stopping_) wait_ms = std::min(wait_ms, ms_until(now, grace_end_));
        if (paused_) wait_ms = std::min(wait_ms, 20);  // at a limit: try again soon
        int n = poll_.wait(events, 256, wait_ms);
        for (int i = 0; i < n; ++i) {
            const uint64_t tag = events[i].data.u64;
            if (tag == kTagWake) {
                // stop(), or a stop signal pending for the stop descriptor.
                s_.stop_signal_ = true;
                if (watching_wake_)
                    for (int fd : {s_.wake_[0], s_.stop_fd_})
                        if (fd >= 0) poll_.remove(fd);
                watching_wake_ = false;
            } else if (tag == kTagDone) {
                collect_done();
            } else if (tag == kTagListen) {
                if (s_.accepting_ && !s_.stop_signal_) accept_ready();
            } else {
                auto it = conns_.find(tag);
                if (it != conns_.end()) on_event(*it->second);
            }
        }
        now = Clock::now();
        expire(now);
        if (stopping_ && now >= grace_end_) cut_in_flight();
    }
}

}  // namespace tool
