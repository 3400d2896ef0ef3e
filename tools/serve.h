// The reference device server: one packet in, one packet out, per
// connection, plain or over TLS. Several event loops (one per core by
// default) accept from one listening socket; each runs its own connections, TLS
// handshakes included (non-blocking, on OpenSSL itself), and hands one to a
// worker only to decode a request over 16 KiB and encode its reply. An
// idle or stalled connection costs a descriptor, not a thread. The
// connection limits hold for the whole server.
#pragma once

#include "ossl_handle.h"
#include "serve_framing.h"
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
    std::string bind = "127.0.0.1";  // an IPv4 or IPv6 literal
    int port = 0;
    bool tls = false;
    std::string cert;      // PEM certificate (with tls)
    std::string cert_key;  // PEM private key of the certificate (with tls)
    std::string client_ca;  // PEM CA file client certificates must verify against; "" asks none
    std::string key;       // body key for encrypted requests and replies
    bool echo = true;
    std::string reply_body;  // the fixed reply when not echoing
    uint32_t reply_extra = 0;
    long max_requests = 0;   // 0: no limit
    double duration_s = 0;   // 0: no limit
    int loops = 0;           // event loops; 0: one per online CPU
    int threads = 4;
    int timeout_ms = 5000;       // whole exchange of one connection
    // Until the first byte; also a TLS handshake's limit from its ClientHello.
    // Above two of TCP's retransmission back-offs from its initial 1 s
    // timeout (1 s + 2 s), so a client on a lossy link still gets in.
    int idle_timeout_ms = 4000;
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

// An IPv4 or IPv6 literal (with an optional %scope) that --bind takes.
bool is_ip_literal(const std::string &text);

// The event loops a server runs with `loops` (0: one per online CPU).
int loop_count(int loops);

class ClientTable;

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
    // address:port, the IPv6 form in brackets.
    std::string listening_on() const;
    // Serves until a stop (or --max-requests, --duration); then answers or
    // cuts what is in flight within a short grace, and joins the workers.
    void run();
    // From any thread (also async-signal-safe).
    void stop();
    // Before start: the server stops once `fd` is readable (a signalfd of
    // the stop signals). Every loop watches it and none reads it, so each
    // sees it; the caller keeps it open until run returns.
    void stop_when_readable(int fd) { stop_fd_ = fd; }
    // A line for the exchange log; never waits for its reader.
    void log(std::string line) { log_->add(std::move(line)); }
    // Ends the log writer (after run): what it could not write by the
    // deadline counts as dropped.
    void close_log(std::chrono::steady_clock::time_point deadline) { log_->close(deadline); }

    // After run.
    long exchanges() const { return exchanges_; }
    long failures() const { return failures_; }
    long dropped_log_lines() const { return log_->dropped(); }
    int loops() const { return static_cast<int>(loops_.size()); }

    struct Job;  // a large request, for a worker

private:
    class Loop;
    friend class Loop;

    void queue_job(std::unique_ptr<Job> job);
    void worker();
    void stop_workers();
    void work(Job &job) const;
    void stop_accepting();
    // The loop holding the oldest idle connection (of a client's slot, or of
    // all with slot -1), or null.
    Loop *oldest_idle(long slot) const;

    ServeOptions opt_;
    std::unique_ptr<LogQueue> log_;
    sw::SslCtxPtr tls_ctx_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    int stop_fd_ = -1;
    int port_ = 0;
    std::vector<std::unique_ptr<Loop>> loops_;
    std::unique_ptr<ClientTable> clients_;
    uint64_t hash_key_ = 0;  // of the IPv6 clients' tags
    std::atomic<int> open_{0};         // connections held by all loops
    std::atomic<long> accepted_{0};    // numbers the connections
    std::atomic<bool> accepting_{true};
    std::atomic<bool> stop_signal_{false};

    // Shared with the workers, which only compute: none waits for a client.
    std::mutex jobs_mutex_;
    std::condition_variable jobs_cv_;
    std::deque<std::unique_ptr<Job>> jobs_;
    bool quit_ = false;
    std::vector<std::thread> workers_;

    long exchanges_ = 0, failures_ = 0;  // summed from the loops after run
};

}  // namespace tool
