#include "serve.h"

#include "common.h"
#include "serve_tls.h"
#include "zrt/zrt.h"

#include <sealwire.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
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

constexpr size_t kHead = kPacketHead;
constexpr uint32_t kInlineBody = 16384;            // decoded by the loop itself
constexpr size_t kLogQueue = 4096;                  // lines waiting for the writer
constexpr auto kStopGrace = milliseconds(250);      // for what is in flight at a stop
constexpr auto kLogFlush = milliseconds(250);       // for the log writer at the end
constexpr int kSpareDescriptors = 64;               // listen, pipes, log, files
constexpr int kMaxLoops = 64;
constexpr int kAcceptBatch = 1;  // connections one wake-up of a loop accepts
constexpr long kNoIdle = LONG_MAX;

// Event tags below the first connection number.
constexpr uint64_t kTagWake = 0, kTagDone = 1, kTagListen = 2, kFirstConn = 16;

// Room for the records of the largest ClientHello taken, in whole records.
constexpr size_t kHelloPeek = kMaxClientHello + 16384;

void append(std::string &what, const std::string &part) {
    if (part.empty()) return;
    if (!what.empty()) what += ' ';
    what += part;
}

// A text for a quoted log value: its quotes written as \x22 so that the
// value ends at the first one.
std::string quotable(const std::string &text) {
    std::string out;
    for (char ch : text) {
        if (ch == '"') out += "\\x22";
        else out += ch;
    }
    return out;
}

int ms_until(Clock::time_point now, Clock::time_point at) {
    if (at <= now) return 0;
    auto ms = std::chrono::duration_cast<milliseconds>(at - now).count() + 1;
    return ms > 100 ? 100 : static_cast<int>(ms);
}

// A client as the limits count it: an IPv4 address is its own tag (IPv4
// clients of an IPv6 socket included); an IPv6 address is hashed to 32 bits
// with a key of the process, so that two addresses share a budget only by a
// chance no client can aim at.
struct Peer {
    uint32_t tag = 0;
    std::string name;  // address:port, IPv6 in brackets
};

uint64_t g_hash_key = 0;

Peer peer_of(const sockaddr_storage &ss) {
    Peer p;
    char ip[INET6_ADDRSTRLEN] = "?";
    if (ss.ss_family == AF_INET6) {
        const auto &a = reinterpret_cast<const sockaddr_in6 &>(ss);
        const unsigned char *b = a.sin6_addr.s6_addr;
        const std::string port = std::to_string(ntohs(a.sin6_port));
        if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
            p.tag = be32(b + 12);
            ::inet_ntop(AF_INET, b + 12, ip, sizeof ip);
            p.name = std::string(ip) + ":" + port;
        } else {
            uint64_t h = 1469598103934665603ull ^ g_hash_key;
            for (int i = 0; i < 16; ++i) h = (h ^ b[i]) * 1099511628211ull;
            h ^= h >> 29;
            p.tag = static_cast<uint32_t>(h ^ (h >> 32)) | 1u;
            ::inet_ntop(AF_INET6, &a.sin6_addr, ip, sizeof ip);
            p.name = "[" + std::string(ip) + "]:" + port;
        }
    } else {
        const auto &a = reinterpret_cast<const sockaddr_in &>(ss);
        p.tag = ntohl(a.sin_addr.s_addr);
        ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
        p.name = std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
    }
    return p;
}

// A numeric address (IPv4, or IPv6 with an optional %scope) for bind, read
// by the library's own parser (compiled in).
bool parse_address(const std::string &text, int port, sockaddr_storage *out, socklen_t *len) {
    ZRT_SockAddr addr;
    if (text.find('\0') != std::string::npos || ZRT_MakeAddr(text.c_str(), port, &addr) != 0)
        return false;
    *len = static_cast<socklen_t>(ZRT_AddrLength(&addr));
    std::memcpy(out, addr.bytes, *len);
    return true;
}

// The slot word: the client's tag above, its open connections below.
constexpr int kTagShift = 32;
constexpr uint64_t kCountMask = 0xFFFFFFFFull;
constexpr size_t kProbe = 64;  // slots a client's entry may be from its home

size_t home_of(uint32_t tag, size_t mask) {
    uint64_t h = tag * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> 20) & mask;
}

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

ClientTable::ClientTable(size_t max_connections) {
    // At most max_connections clients hold a count: an eighth full at most.
    size_t capacity = 4096;
    while (capacity < 8 * max_connections && capacity < (size_t{1} << 22)) capacity *= 2;
    slots_.reset(new std::atomic<uint64_t>[capacity]);
    for (size_t i = 0; i < capacity; ++i) slots_[i].store(0, std::memory_order_relaxed);
    mask_ = capacity - 1;
}

bool ClientTable::take_known(uint64_t tag, int limit, size_t *slot, bool *at_limit) {
    const size_t home = home_of(static_cast<uint32_t>(tag), mask_);
    for (size_t i = 0; i < kProbe; ++i) {
        const size_t at = (home + i) & mask_;
        uint64_t word = slots_[at].load(std::memory_order_acquire);
        while ((word >> kTagShift) == tag) {
            if ((word & kCountMask) >= static_cast<uint64_t>(limit)) {
                *slot = at;
                *at_limit = true;
                return true;
            }
            if (slots_[at].compare_exchange_weak(word, word + 1, std::memory_order_acq_rel)) {
                *slot = at;
                *at_limit = false;
                return true;
            }
        }
    }
    return false;
}

ClientTable::Take ClientTable::take(uint64_t tag, int limit, size_t *slot) {
    bool at_limit = false;
    if (take_known(tag, limit, slot, &at_limit)) return at_limit ? Take::at_limit : Take::taken;
    // A new client: only here are entries made or reclaimed, so that no
    // client ever has two.
    std::lock_guard<std::mutex> lock(make_mutex_);
    if (take_known(tag, limit, slot, &at_limit)) return at_limit ? Take::at_limit : Take::taken;
    const size_t home = home_of(static_cast<uint32_t>(tag), mask_);
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < kProbe; ++i) {
            const size_t at = (home + i) & mask_;
            uint64_t empty = 0;
            if (slots_[at].compare_exchange_strong(empty, (tag << kTagShift) | 1,
                                                   std::memory_order_acq_rel)) {
                *slot = at;
                return Take::taken;
            }
        }
        // Entries of clients with nothing open go; one revived meanwhile stays.
        for (size_t i = 0; i < kProbe; ++i) {
            const size_t at = (home + i) & mask_;
            uint64_t word = slots_[at].load(std::memory_order_acquire);
            if (word != 0 && (word & kCountMask) == 0)
                slots_[at].compare_exchange_strong(word, 0, std::memory_order_acq_rel);
        }
    }
    return Take::full;
}

void ClientTable::force_take(size_t slot) { slots_[slot].fetch_add(1, std::memory_order_acq_rel); }

void ClientTable::release(size_t slot) { slots_[slot].fetch_sub(1, std::memory_order_acq_rel); }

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


// A plain connection: request, then reply. A TLS one: hello (until the
// whole ClientHello is in), handshake, tls_request, reply. A request over
// kInlineBody goes to a worker (compute) between request and reply.
enum class Stage { request, hello, handshake, tls_request, compute, reply };

struct Conn {
    uint64_t id = 0;  // kFirstConn + its number: the order connections came in
    long number = 0;
    int fd = -1;
    size_t slot = 0;  // of its client in the ClientTable
    std::string peer;
    Clock::time_point t0, first_byte_deadline, deadline, timer;
    bool has_timer = false;
    Stage stage = Stage::request;
    bool got_byte = false;
    bool idle = false;
    bool counted = false;  // in the limits' counts
    sw::SslPtr ssl;
    std::string client;  // the subject of its certificate, under --client-ca
    std::vector<unsigned char> in;  // the request as it comes
    size_t need = kHead;            // bytes of the whole request, once the head is in
    bool head_done = false;
    uint32_t body_len = 0;
    bool aes = false;
    std::vector<unsigned char> out;  // the reply
    size_t sent = 0;
    std::string what;  // the rest of the log line
};

// A large request for a worker: it decodes it and encodes the reply. The
// loop does not touch the connection meanwhile.
struct Server::Job {
    Loop *loop = nullptr;
    uint64_t id = 0;
    std::vector<unsigned char> packet;
    uint32_t body_len = 0;
    bool aes = false;
    // results
    std::string what;  // added to the log line
    bool ok = false;
    std::vector<unsigned char> reply;
};

// One event loop: its connections, their timers and idle order are its
// own. What other threads touch is behind mutex_ (finished jobs, eviction
// requests) or atomic (the oldest idle numbers it publishes).
class Server::Loop {
public:
    Loop(Server &server, int listen_fd, size_t slots)
        : s_(server), listen_fd_(listen_fd), oldest_of_(new std::atomic<long>[slots]) {
        for (size_t i = 0; i < slots; ++i) oldest_of_[i].store(kNoIdle, std::memory_order_relaxed);
    }
    ~Loop();
    bool open(std::string *error);
    void run(Clock::time_point started);

    // From any thread.
    long oldest_idle() const { return oldest_.load(std::memory_order_acquire); }
    long oldest_idle(size_t slot) const { return oldest_of_[slot].load(std::memory_order_acquire); }
    void request_eviction(long slot);
    void job_done(std::unique_ptr<Job> job);
    // Ends its wait at once (it then sees what changed: a job, an eviction,
    // the end of accepting).
    void wake();

    long exchanges = 0, failures = 0;

private:
    bool is_idle(const Conn &c) const;
    void accept_ready();
    bool make_room(Conn &c, uint32_t tag, std::string *refused);
    void evict_oldest(long slot);
    void watch(Conn &c);
    void on_event(Conn &c);
    void first_byte(Conn &c);
    bool take_head(Conn &c);
    bool took(Conn &c, const unsigned char *p, size_t n);
    void read_plain(Conn &c);
    void peek_hello(Conn &c);
    void start_handshake(Conn &c);
    void handshake(Conn &c);
    void read_tls(Conn &c);
    void write_reply(Conn &c);
    void hand_to_worker(Conn &c);
    void collect_done();
    void reply_with(Conn &c, Job &job);
    void expire(Clock::time_point now);
    void abandon(Conn &c, const char *io);
    void finish(Conn &c, const std::string &result, bool ok = false);
    void refuse(int fd, long number, const std::string &peer, const char *why);
    void set_timer(Conn &c, Clock::time_point at);
    void uncount(Conn &c);
    void recount(Conn &c);
    void track_idle(Conn &c, bool idle);
    void publish_oldest(size_t slot);
    void listen(bool on);
    void begin_stop();
    void cut_in_flight();

    Server &s_;
    const int listen_fd_;  // the server's, shared by the loops
    int epoll_fd_ = -1;
    int done_fd_ = -1;  // eventfd: a worker finished a job, or an eviction is asked for
    bool listening_ = false;
    bool watching_wake_ = false;
    bool paused_ = false;
    bool stopping_ = false;
    Clock::time_point grace_end_{};
    Clock::time_point retry_accept_{};

    std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns_;
    std::set<uint64_t> idle_;                                 // by age
    std::unordered_map<size_t, std::set<uint64_t>> idle_of_;  // by client slot
    std::set<std::pair<Clock::time_point, uint64_t>> timers_;

    std::atomic<long> oldest_{kNoIdle};
    std::unique_ptr<std::atomic<long>[]> oldest_of_;

    std::mutex mutex_;
    std::vector<std::unique_ptr<Job>> done_;
    std::vector<long> evictions_;
};

Server::Loop::~Loop() {
    for (auto &kv : conns_) ::close(kv.second->fd);  // each SSL goes with its Conn
    for (int fd : {epoll_fd_, done_fd_})
        if (fd >= 0) ::close(fd);
}

bool Server::Loop::open(std::string *error) {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    done_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_fd_ < 0 || done_fd_ < 0) {
        *error = std::string("epoll: ") + std::strerror(errno);
        return false;
    }
    // The wake-up pipe and the stop descriptor are never drained: every
    // loop sees them.
    for (auto [fd, tag] : {std::pair{s_.wake_[0], kTagWake}, {s_.stop_fd_, kTagWake},
                           {done_fd_, kTagDone}}) {
        if (fd < 0) continue;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = tag;
        if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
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
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLEXCLUSIVE;
        ev.data.u64 = kTagListen;
        listening_ = ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev) == 0;
    } else {
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
        listening_ = false;
    }
}

void Server::Loop::request_eviction(long slot) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        evictions_.push_back(slot);
    }
    wake();
}

void Server::Loop::wake() {
    uint64_t one = 1;
    ssize_t r = ::write(done_fd_, &one, sizeof one);
    (void)r;  // a counter that cannot grow already wakes the loop
}

void Server::Loop::job_done(std::unique_ptr<Job> job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_.push_back(std::move(job));
    }
    wake();
}

// Waiting on its client; a handshake waits on it too.
bool Server::Loop::is_idle(const Conn &c) const {
    return c.stage != Stage::compute && c.stage != Stage::reply;
}

void Server::Loop::publish_oldest(size_t slot) {
    oldest_.store(idle_.empty() ? kNoIdle : static_cast<long>(*idle_.begin()),
                  std::memory_order_release);
    auto it = idle_of_.find(slot);
    oldest_of_[slot].store(it == idle_of_.end() ? kNoIdle : static_cast<long>(*it->second.begin()),
                           std::memory_order_release);
}

void Server::Loop::track_idle(Conn &c, bool idle) {
    if (c.idle == idle) return;
    c.idle = idle;
    if (idle) {
        idle_.insert(c.id);
        idle_of_[c.slot].insert(c.id);
    } else {
        idle_.erase(c.id);
        auto it = idle_of_.find(c.slot);
        if (it != idle_of_.end()) {
            it->second.erase(c.id);
            if (it->second.empty()) idle_of_.erase(it);
        }
    }
    publish_oldest(c.slot);
}

void Server::Loop::set_timer(Conn &c, Clock::time_point at) {
    if (c.has_timer && c.timer == at) return;
    if (c.has_timer) timers_.erase({c.timer, c.id});
    c.timer = at;
    c.has_timer = true;
    timers_.insert({at, c.id});
}

// The oldest idle connection of this loop (of a client's slot, or of all).
void Server::Loop::evict_oldest(long slot) {
    if (slot < 0) {
        if (!idle_.empty()) abandon(*conns_.at(*idle_.begin()), "evicted");
        return;
    }
    auto it = idle_of_.find(static_cast<size_t>(slot));
    if (it != idle_of_.end()) abandon(*conns_.at(*it->second.begin()), "evicted");
}

// Over a limit the oldest idle connection goes, whichever loop holds it:
// here at once; in another loop at its next wake-up, the new connection
// counting meanwhile. False: no room (*refused says which limit).
bool Server::Loop::make_room(Conn &c, uint32_t tag, std::string *refused) {
    ClientTable &clients = *s_.clients_;
    for (int attempt = 0;; ++attempt) {
        const ClientTable::Take t = clients.take(tag, s_.opt_.max_per_client, &c.slot);
        if (t == ClientTable::Take::taken) break;
        if (t == ClientTable::Take::full) {
            *refused = "refused(client-table-full)";
            return false;
        }
        Loop *holder = s_.oldest_idle(static_cast<long>(c.slot));
        if (!holder || attempt > 2) {
            *refused = "refused(per-client-limit)";
            return false;
        }
        if (holder != this) {
            holder->request_eviction(static_cast<long>(c.slot));
            clients.force_take(c.slot);
            break;
        }
        evict_oldest(static_cast<long>(c.slot));
    }
    if (s_.open_.fetch_add(1, std::memory_order_acq_rel) >= s_.opt_.max_connections) {
        Loop *holder = s_.oldest_idle(-1);
        if (!holder) {
            s_.open_.fetch_sub(1, std::memory_order_acq_rel);
            clients.release(c.slot);
            *refused = "refused(connection-limit)";
            return false;
        }
        if (holder != this) holder->request_eviction(-1);
        else evict_oldest(-1);
    }
    return true;
}

void Server::Loop::refuse(int fd, long number, const std::string &peer, const char *why) {
    ::close(fd);
    ++exchanges;
    ++failures;
    s_.log_->add("exchange " + std::to_string(number) + " peer=" + peer +
                 " tls=" + (s_.opt_.tls ? "yes" : "no") + " result=" + why + " ms=0.0");
}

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
        Peer from = peer_of(peer);
        auto c = std::make_unique<Conn>();
        c->id = kFirstConn + static_cast<uint64_t>(number);
        c->number = number;
        c->fd = fd;
        c->peer = std::move(from.name);
        c->t0 = Clock::now();
        c->deadline = c->t0 + milliseconds(opt.timeout_ms);
        c->first_byte_deadline = c->t0 + milliseconds(opt.idle_timeout_ms);
        if (c->first_byte_deadline > c->deadline) c->first_byte_deadline = c->deadline;
        c->stage = opt.tls ? Stage::hello : Stage::request;
        std::string refused;
        if (!make_room(*c, from.tag, &refused)) {
            refuse(fd, number, c->peer, refused.c_str() + std::strlen("result="));
            continue;
        }
        // A plain reply is one write ended by a FIN, which sends at once;
        // a TLS reply and its close notice are two.
        int one = 1;
        if (opt.tls) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const uint64_t id = c->id;
        Conn &ref = *c;
        ref.counted = true;
        conns_.emplace(id, std::move(c));
        track_idle(ref, true);
        set_timer(ref, ref.first_byte_deadline);
        // The request often came with the connection: then it is answered
        // and closed before epoll ever hears of it.
        on_event(ref);
        if (conns_.count(id) != 0) watch(ref);
    }
}

// From now on the connection's events come through epoll (edge-triggered:
// one report per change, so each handler reads or writes until it would
// block). Adding it reports what is already there.
void Server::Loop::watch(Conn &c) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = c.id;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, c.fd, &ev) != 0) finish(c, "result=failed(epoll)");
}

void Server::Loop::on_event(Conn &c) {
    switch (c.stage) {
    case Stage::request: read_plain(c); break;
    case Stage::hello: peek_hello(c); break;
    case Stage::handshake: handshake(c); break;
    case Stage::tls_request: read_tls(c); break;
    case Stage::reply: write_reply(c); break;
    case Stage::compute: break;  // on a worker
    }
}

void Server::Loop::first_byte(Conn &c) {
    if (c.got_byte) return;
    c.got_byte = true;
    set_timer(c, c.deadline);
}

// Takes the head once it is in: what the rest must be, or the end.
// False: the connection is finished.
bool Server::Loop::take_head(Conn &c) {
    const unsigned char *head = c.in.data();
    const RequestHead h = read_request_head(head);
    c.body_len = h.body_len;
    c.aes = h.aes;
    c.what.reserve(64);  // with the rest of the line added later
    c.what = "cmd=";
    c.what += std::to_string(h.cmd);
    c.what += c.aes ? " aes=yes" : " aes=no";
    if (!h.acceptable) {
        // Not one of ours, or larger than any receiver takes: let the
        // library's parser say so, and read nothing more.
        unsigned char room[1];
        ssl_msg req{};
        req.buf = room;
        req.buf_len = sizeof room;
        const char *body_key = s_.opt_.key.empty() ? nullptr : s_.opt_.key.c_str();
        int rc = ssl_parse_packet(head, static_cast<int>(kHead), body_key,
                                  c.aes ? SSL_BODY_AES : SSL_BODY_PLAIN, &req);
        finish(c, "request=" + std::to_string(c.body_len) + " result=bad-head(" +
                      std::to_string(rc) + ")");
        return false;
    }
    c.head_done = true;
    c.need = h.packet_bytes;
    return true;
}

// Adds bytes read; hands the request on once whole. False: finished or handed on.
bool Server::Loop::took(Conn &c, const unsigned char *p, size_t n) {
    first_byte(c);
    c.in.insert(c.in.end(), p, p + n);
    if (!c.head_done && c.in.size() == kHead && !take_head(c)) return false;
    if (c.head_done && c.in.size() == c.need) {
        if (c.body_len > kInlineBody) {
            hand_to_worker(c);
            return false;
        }
        // A small packet costs less to decode here than to hand over.
        Job job;
        job.packet = std::move(c.in);
        job.body_len = c.body_len;
        job.aes = c.aes;
        s_.work(job);
        reply_with(c, job);
        return false;
    }
    return true;
}

// Reads what is there in one call, head and body together; bytes past the
// request are dropped with the connection.
void Server::Loop::read_plain(Conn &c) {
    unsigned char buf[65536];
    for (;;) {
        size_t want = c.head_done ? c.need - c.in.size() : sizeof buf;
        if (want > sizeof buf) want = sizeof buf;
        ssize_t n = ::recv(c.fd, buf, want, 0);
        if (n > 0 && c.in.empty() && !c.head_done && static_cast<size_t>(n) >= kHead) {
            // The whole request came at once: room for it in one piece. (Only
            // then: a head alone must not make a client's room.)
            const RequestHead h = read_request_head(buf);
            if (h.acceptable && h.packet_bytes <= static_cast<size_t>(n))
                c.in.reserve(h.packet_bytes);
        }
        if (n > 0) {
            for (size_t at = 0; at < static_cast<size_t>(n);) {
                const size_t piece = std::min(static_cast<size_t>(n) - at, c.need - c.in.size());
                if (!took(c, buf + at, piece)) return;
                at += piece;
            }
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

void Server::Loop::read_tls(Conn &c) {
    unsigned char buf[65536];
    for (;;) {
        size_t want = c.need - c.in.size();
        if (want > sizeof buf) want = sizeof buf;
        size_t n = 0;
        const TlsStep step = tls_read(c.ssl.get(), buf, want, &n, nullptr);
        if (step == TlsStep::done) {
            if (!took(c, buf, n)) return;
        } else if (step == TlsStep::wait) {
            return;  // nothing more for now
        } else {
            const size_t stage_start = c.head_done ? kHead : 0;
            abandon(c, c.in.size() == stage_start ? "closed" : "failed");
            return;
        }
    }
}

// The handshake starts once the whole ClientHello is in: until then the
// connection waits within the exchange's limit, and the handshake's own
// limit (--idle-timeout) runs from there.
void Server::Loop::peek_hello(Conn &c) {
    static thread_local std::vector<unsigned char> buf(kHelloPeek);
    for (;;) {
        ssize_t n = ::recv(c.fd, buf.data(), buf.size(), MSG_PEEK);
        if (n > 0) {
            first_byte(c);
            size_t hello = 0;
            HelloState state = frame_client_hello(buf.data(), static_cast<size_t>(n), &hello);
            if (state == HelloState::need_more && static_cast<size_t>(n) == buf.size())
                state = HelloState::too_large;
            if (state == HelloState::too_large) finish(c, "result=handshake-failed(hello-too-large)");
            else if (state != HelloState::need_more) start_handshake(c);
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

void Server::Loop::uncount(Conn &c) {
    if (!c.counted) return;
    c.counted = false;
    s_.clients_->release(c.slot);
    s_.open_.fetch_sub(1, std::memory_order_acq_rel);
}

void Server::Loop::recount(Conn &c) {
    if (c.counted) return;
    c.counted = true;
    s_.clients_->force_take(c.slot);
    s_.open_.fetch_add(1, std::memory_order_acq_rel);
}

// The client may connect again as soon as it has the reply's last byte,
// and that may reach another loop at once: while this connection writes it
// does not count for the limits (it counts again while it waits for room).
void Server::Loop::write_reply(Conn &c) {
    uncount(c);
    while (c.sent < c.out.size()) {
        const size_t left = c.out.size() - c.sent;
        if (c.ssl) {
            // All or nothing: a wait retries the same bytes.
            const TlsStep step = tls_write(c.ssl.get(), c.out.data() + c.sent, left, nullptr);
            if (step == TlsStep::done) c.sent = c.out.size();
            else if (step == TlsStep::wait) {
                recount(c);
                return;  // the socket is full: wait for room
            } else {
                abandon(c, "failed");
                return;
            }
        } else {
            ssize_t n = ::send(c.fd, c.out.data() + c.sent, left, MSG_NOSIGNAL);
            if (n > 0) c.sent += static_cast<size_t>(n);
            else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                recount(c);
                return;
            } else if (n < 0 && errno == EINTR) continue;
            else {
                abandon(c, "failed");
                return;
            }
        }
    }
    if (!c.ssl) ::shutdown(c.fd, SHUT_WR);  // the reply ends with a FIN
    finish(c, "result=ok", true);
}

// The whole ClientHello is in: the handshake runs in this loop from here,
// each step as far as the socket allows, within --idle-timeout from now
// (and the exchange's limit). Waiting for its client, it counts as idle.
void Server::Loop::start_handshake(Conn &c) {
    c.ssl = new_tls_connection(s_.tls_ctx_.get(), c.fd);
    if (!c.ssl) {
        finish(c, "result=handshake-failed(no-memory)");
        return;
    }
    c.stage = Stage::handshake;
    set_timer(c, std::min(c.deadline, Clock::now() + milliseconds(s_.opt_.idle_timeout_ms)));
    handshake(c);
}

void Server::Loop::handshake(Conn &c) {
    std::string detail;
    const TlsStep step = tls_handshake(c.ssl.get(), &detail);
    if (step == TlsStep::wait) return;
    if (step != TlsStep::done) {
        finish(c, "result=handshake-failed detail=\"" + quotable(detail) + "\"");
        return;
    }
    if (!s_.opt_.client_ca.empty()) c.client = quotable(tls_peer_subject(c.ssl.get()));
    c.stage = Stage::tls_request;
    c.in.clear();
    set_timer(c, c.deadline);
    if (stopping_ && Clock::now() >= grace_end_) {
        abandon(c, "stopped");
        return;
    }
    read_tls(c);  // the request may be in already
}

void Server::Loop::hand_to_worker(Conn &c) {
    auto job = std::make_unique<Job>();
    job->loop = this;
    job->id = c.id;
    job->packet = std::move(c.in);
    c.in.clear();
    job->body_len = c.body_len;
    job->aes = c.aes;
    c.stage = Stage::compute;
    if (c.has_timer) timers_.erase({c.timer, c.id});
    c.has_timer = false;
    track_idle(c, false);
    s_.queue_job(std::move(job));
}

void Server::Loop::collect_done() {
    uint64_t count;
    ssize_t r = ::read(done_fd_, &count, sizeof count);
    (void)r;
    std::vector<std::unique_ptr<Job>> done;
    std::vector<long> evictions;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done.swap(done_);
        evictions.swap(evictions_);
    }
    for (long slot : evictions) evict_oldest(slot);
    for (auto &job : done) {
        auto it = conns_.find(job->id);
        if (it != conns_.end()) reply_with(*it->second, *job);  // a connection on a worker stays
    }
}

void Server::Loop::reply_with(Conn &c, Job &job) {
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
void Server::Loop::abandon(Conn &c, const char *io) {
    const std::string why = std::string("(") + io + ")";
    switch (c.stage) {
    case Stage::hello: finish(c, "result=handshake-failed" + why); break;
    case Stage::handshake:
        finish(c, "result=handshake-failed detail=\"" + quotable(tls_waiting_detail(c.ssl.get())) +
                      "\" cut=" + io);
        break;
    case Stage::reply: finish(c, "result=reply-not-sent" + why); break;
    default:
        if (c.head_done)
            finish(c, "request=" + std::to_string(c.body_len) + " result=short-request" + why);
        else
            finish(c, "result=no-request" + why);
        break;
    }
}

void Server::Loop::finish(Conn &c, const std::string &result, bool ok) {
    append(c.what, result);
    if (c.ssl) tls_close_notify(c.ssl.get());
    ::close(c.fd);  // also leaves the epoll set
    ++exchanges;
    if (!ok) ++failures;
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.1f", ms_since(c.t0));
    // One buffer for the line: it is built for every exchange.
    std::string line;
    line.reserve(96 + c.peer.size() + c.client.size() + c.what.size());
    line += "exchange ";
    line += std::to_string(c.number);
    line += " peer=";
    line += c.peer;
    line += s_.opt_.tls ? " tls=yes" : " tls=no";
    if (!c.client.empty()) {
        line += " client=\"";
        line += c.client;
        line += '"';
    }
    line += ' ';
    line += c.what;
    line += " ms=";
    line += ms;
    s_.log_->add(std::move(line));
    if (c.has_timer) timers_.erase({c.timer, c.id});
    track_idle(c, false);
    uncount(c);
    conns_.erase(c.id);  // c is gone from here on
}

// A connection on a worker has no timer: the worker's job ends by itself.
void Server::Loop::expire(Clock::time_point now) {
    while (!timers_.empty() && timers_.begin()->first <= now) {
        const uint64_t id = timers_.begin()->second;
        timers_.erase(timers_.begin());
        Conn &c = *conns_.at(id);
        c.has_timer = false;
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

        int wait_ms = 100;
        if (!timers_.empty()) wait_ms = ms_until(now, timers_.begin()->first);
        if (stopping_) wait_ms = std::min(wait_ms, ms_until(now, grace_end_));
        if (paused_) wait_ms = std::min(wait_ms, 20);  // at a limit: try again soon
        int n = ::epoll_wait(epoll_fd_, events, 256, wait_ms);
        for (int i = 0; i < n; ++i) {
            const uint64_t tag = events[i].data.u64;
            if (tag == kTagWake) {
                // stop(), or a stop signal pending for the stop descriptor.
                s_.stop_signal_ = true;
                if (watching_wake_)
                    for (int fd : {s_.wake_[0], s_.stop_fd_})
                        if (fd >= 0) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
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
    rlimit lim{};
    const rlim_t spare = kSpareDescriptors + 2 * static_cast<rlim_t>(loops);
    const rlim_t need = static_cast<rlim_t>(opt_.max_connections) + spare;
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < need) {
        lim.rlim_cur = lim.rlim_max < need ? lim.rlim_max : need;
        ::setrlimit(RLIMIT_NOFILE, &lim);
        ::getrlimit(RLIMIT_NOFILE, &lim);
        if (lim.rlim_cur < need) {
            const long room = static_cast<long>(lim.rlim_cur) - static_cast<long>(spare);
            opt_.max_connections = room > 1 ? static_cast<int>(room) : 1;
            message("sealwire serve: the descriptor limit is %ld: at most %d connections",
                    static_cast<long>(lim.rlim_cur), opt_.max_connections);
        }
    }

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
    listen_fd_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    int one = 1, zero = 0;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // `--bind ::` takes IPv4 clients too, whatever the system's default.
    if (addr.ss_family == AF_INET6)
        ::setsockopt(listen_fd_, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), addr_len) != 0) {
        *error = "cannot bind " + listening_on() + ": " + std::strerror(errno);
        if (errno == EADDRINUSE)
            *error += " (another program listens there; --port 0 picks a free port)";
        return false;
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(addr).sin6_port
                                             : reinterpret_cast<sockaddr_in &>(addr).sin_port);
    if (::listen(listen_fd_, SOMAXCONN) != 0) {
        *error = std::string("listen: ") + std::strerror(errno);
        return false;
    }

    unsigned char key[8];
    if (ssl_generate_key(key, sizeof key) == 0) std::memcpy(&g_hash_key, key, sizeof key);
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
