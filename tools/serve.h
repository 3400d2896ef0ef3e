// The reference device server: one packet in, one packet out, per
// connection, plain or over TLS, on a small fixed pool of threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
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
    int timeout_ms = 5000;   // whole exchange of one connection
};

class Server {
public:
    using LogSink = std::function<void(const std::string &)>;

    Server(ServeOptions options, LogSink log);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Loads the certificate, binds, listens and starts the workers.
    bool start(std::string *error);
    int port() const { return port_; }
    // Accepts until a stop; then lets the started exchanges end and joins.
    void run();
    // Safe from a signal handler and from any thread.
    void stop();
    // Descriptor whose write end stop() uses (for signal handlers).
    int wake_write_fd() const { return wake_[1]; }

    long exchanges() const { return exchanges_; }
    long failures() const { return failures_; }

private:
    struct Connection {
        int fd;
        long number;
        std::string peer;
    };
    struct Slot {
        int fd = -1;
        std::chrono::steady_clock::time_point deadline;
        bool cut = false;
    };

    void worker(size_t index);
    void handle(const Connection &c, size_t slot);
    void reap_overdue();

    ServeOptions opt_;
    LogSink log_;
    void *tls_ctx_ = nullptr;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;

    std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    std::deque<Connection> queue_;
    bool quit_ = false;
    bool drop_queued_ = false;
    size_t busy_ = 0;

    std::mutex slot_mutex_;
    std::vector<Slot> slots_;
    std::vector<std::thread> workers_;

    std::atomic<long> exchanges_{0};
    std::atomic<long> failures_{0};
    std::atomic<bool> stop_signal_{false};
};

}  // namespace tool
