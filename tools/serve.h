// The reference device server: one packet in, one packet out, per
// connection, plain or over TLS. One event loop watches every connection and
// hands one to a worker only when its bytes have come: the whole request
// (plain; small ones the loop decodes itself), or a ClientHello (TLS; the
// handshake runs on the worker). An idle connection costs a descriptor, not
// a thread.
#pragma once

#include "serve_log.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tool {

struct ServeOptions {
    std::string bind = "127.0.0.1";
    int port = 0;
    bool tls = false;
    std::string cert;      // PEM certificate (with tls)
    std::string cert_key;  // PEM private key of the certificate (with tls)
    std::string key;       // body key for encrypted requests and replies
    bool echo = true;
    std::string reply_body;  // the fixed reply when not echoing
    uint32_t reply_extra = 0;
    long max_requests = 0;   // 0: no limit
    double duration_s = 0;   // 0: no limit
    int threads = 4;
    int timeout_ms = 5000;       // whole exchange of one connection
    int idle_timeout_ms = 1000;  // until the first byte; also a TLS handshake's limit
    int max_connections = 1024;  // open at once
    int max_per_client = 64;     // open at once from one client address
};

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no socket the server accepts takes the place of its standard output.
void hold_standard_descriptors();

// Writes the port and a line feed to a new file beside `path` (refusing
// to follow or reuse anything planted there) and renames it over `path`,
// so that a reader sees a whole number or nothing. False with errno set.
bool write_port_file(const std::string &path, int port);

class Server {
public:
    using LogSink = std::function<void(const std::string &)>;

    // Log lines go to the sink, from one writer thread.
    Server(ServeOptions options, LogSink log);
    // Log lines go to the descriptor (standard output).
    Server(ServeOptions options, int log_fd);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Loads the certificate, raises the descriptor limit, binds, listens and
    // starts the workers.
    bool start(std::string *error);
    int port() const { return port_; }
    // Serves until a stop (or --max-requests, --duration); then answers or
    // cuts what is in flight within a short grace, and joins the workers.
    void run();
    // Safe from a signal handler and from any thread.
    void stop();
    // Descriptor whose write end stop() uses (for signal handlers).
    int wake_write_fd() const { return wake_[1]; }
    // A line for the exchange log; never waits for its reader.
    void log(std::string line) { log_->add(std::move(line)); }
    // Ends the log writer (after run): what it could not write by the
    // deadline counts as dropped.
    void close_log(std::chrono::steady_clock::time_point deadline) { log_->close(deadline); }

    long exchanges() const { return exchanges_; }
    long failures() const { return failures_; }
    long dropped_log_lines() const { return log_->dropped(); }

private:
    using Clock = std::chrono::steady_clock;
    enum class Stage { request, hello, handshake, tls_request, compute, reply };
    struct Conn;
    struct Job;

    bool on_worker(const Conn &c) const;
    bool is_idle(const Conn &c) const;
    void accept_ready();
    void stop_accepting();
    bool make_room(uint32_t addr);
    void on_event(Conn &c);
    void first_byte(Conn &c);
    bool take_head(Conn &c);
    bool took(Conn &c, const unsigned char *p, size_t n);
    void read_plain(Conn &c);
    void peek_hello(Conn &c);
    void read_tls(Conn &c);
    void write_reply(Conn &c);
    void hand_to_worker(Conn &c, Stage stage);
    void collect_done();
    void reply_with(Conn &c, Job &job);
    Clock::time_point next_handshake_end() const;
    void expire(Clock::time_point now);
    void abandon(Conn &c, const char *io);
    void finish(Conn &c, const std::string &result, bool ok = false);
    void set_timer(Conn &c, Clock::time_point at);
    void track_idle(Conn &c, bool idle);
    void pause_accepting(bool pause);
    void begin_stop();
    void cut_in_flight();
    void worker();
    void work(Job &job);

    ServeOptions opt_;
    std::unique_ptr<LogQueue> log_;
    void *tls_ctx_ = nullptr;
    int listen_fd_ = -1;
    int epoll_fd_ = -1;
    int done_fd_ = -1;  // eventfd: a worker finished a job
    int wake_[2] = {-1, -1};
    int port_ = 0;

    // Owned by the loop thread alone.
    std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns_;
    std::set<uint64_t> idle_;                                   // by age
    std::unordered_map<uint32_t, std::set<uint64_t>> idle_of_;  // by client address
    std::unordered_map<uint32_t, int> open_of_;
    std::set<std::pair<Clock::time_point, uint64_t>> timers_;
    std::set<uint64_t> handshaking_;  // on a worker for their handshake
    uint64_t next_id_ = 0;
    long accepted_ = 0;
    bool accepting_ = true;
    bool paused_ = false;
    bool stopping_ = false;
    Clock::time_point grace_end_{};
    Clock::time_point retry_accept_{};  // after running out of descriptors

    // Shared with the workers.
    std::mutex jobs_mutex_;
    std::condition_variable jobs_cv_;
    std::deque<std::unique_ptr<Job>> jobs_;
    std::vector<std::unique_ptr<Job>> done_;
    bool quit_ = false;
    std::vector<std::thread> workers_;

    std::atomic<long> exchanges_{0};
    std::atomic<long> failures_{0};
    std::atomic<bool> stop_signal_{false};
};

}  // namespace tool
