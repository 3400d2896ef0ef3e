// ssl_tcp_send_msgs (one thread, many exchanges in flight) against blocking
// ssl_tcp_send_msg on threads: devices that answer after 20 ms (a real
// network) and devices that answer at once, plain and TLS; and the resident
// memory per exchange in flight at 1,000 in flight.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "echo_server.h"
#include "sealwire.h"

namespace {

using Clock = std::chrono::steady_clock;

// A device server on one epoll thread that echoes each framed request
// delay_ms after it came, on as many connections at once as come.
class DelayedEcho {
public:
    // Leaving sin_port at zero lets the kernel pick a free port, which getsockname then reads
    // back. If setup fails here, port_ stays 0 and no thread starts, and the destructor copes with
    // that half-built state.
    explicit DelayedEcho(int delay_ms) : delay_(delay_ms) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t al = sizeof a;
        if (bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listen_, 4096) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &al) != 0)
            return;
        port_ = ntohs(a.sin_port);
        ep_ = epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = listen_;
        epoll_ctl(ep_, EPOLL_CTL_ADD, listen_, &ev);
        // Started last, because the loop uses ep_ and listen_ as soon as it runs.
        thread_ = std::thread([this] { loop(); });
    }
    // The loop never sleeps longer than 50 ms, so the join returns soon after stop_ is set. Only
    // after the join may this thread touch conns_, which still holds the sockets whose reply was
    // pending as well as the unfinished ones.
    ~DelayedEcho() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (auto &c : conns_) close(c.first);
        if (ep_ >= 0) close(ep_);
        close(listen_);
    }
    int port() const { return port_; }

private:
    // A reply waiting for its time. It holds only the descriptor, since the bytes to echo stay in
    // conns_ under the same key.
    struct Due {
        Clock::time_point at;
        int fd;
    };
    void loop() {
        epoll_event events[256];
        while (!stop_) {
            int wait_ms = 50;
            if (!due_.empty()) {
                // The cast drops fractions: with 19.4 ms left the wait is 19 ms, and with 0.4 ms
                // left it is 0, so the loop polls until the reply is due rather than sending it
                // late. The cap of 50 ms keeps stop_ noticed.
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due_.front().at - Clock::now()).count();
                wait_ms = left < 0 ? 0 : static_cast<int>(left < 50 ? left : 50);
            }
            const int n = epoll_wait(ep_, events, 256, wait_ms);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == listen_) {
                    int c;
                    // One event can stand for many pending connections, so accept runs until the
                    // non-blocking listener has none left.
                    while ((c = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                        epoll_event ev{};
                        ev.events = EPOLLIN;
                        ev.data.fd = c;
                        epoll_ctl(ep_, EPOLL_CTL_ADD, c, &ev);
                        conns_[c].clear();
                    }
                    continue;
                }
                read_from(fd);
            }
            // Stopping at the first entry not yet due is enough, because due_ is in order of time.
            while (!due_.empty() && due_.front().at <= Clock::now()) {
                const int fd = due_.front().fd;
                due_.pop_front();
                const std::string &out = conns_[fd];
                size_t done = 0;
                while (done < out.size()) {
                    const ssize_t w = send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
                    if (w <= 0) break;  // replies here are small: the buffer takes them
                    done += static_cast<size_t>(w);
                }
                // One connection carries one exchange. The entry goes before the descriptor is
                // closed, so a later connection given the same number starts with no old bytes.
                conns_.erase(fd);
                close(fd);
            }
        }
    }
    // Gathers what has arrived on one connection and, once a whole request is there, queues its
    // echo. A request may come in several pieces, and each call appends to what earlier calls left
    // in conns_.
    void read_from(int fd) {
        std::string &in = conns_[fd];
        char buf[65536];
        for (;;) {
            const ssize_t r = recv(fd, buf, sizeof buf, 0);
            if (r > 0) {
                in.append(buf, static_cast<size_t>(r));
                continue;
            }
            // errno is looked at only when recv returned a negative value. A peer that closes
            // before its request is complete is dropped without a reply.
            if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                conns_.erase(fd);
                close(fd);
                return;
            }
            break;
        }
        // The body length is a big-endian number at bytes 24 to 27, so nothing can be decided
        // before the head is in. A body of 64 bytes makes a packet of 64 + 64 = 128 bytes.
        if (in.size() < 32) return;
        const size_t total = bench::read_be32(reinterpret_cast<const unsigned char *>(in.data()) + 24) + 64;
        if (in.size() < total) return;
        // From here the descriptor belongs to due_. Were it still watched, a peer closing early
        // would make read_from close it, and due_ would be left with a number that a new
        // connection might have taken.
        epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
        // The delay counts from the complete request, not from the connect.
        due_.push_back(Due{Clock::now() + std::chrono::milliseconds(delay_), fd});
    }

    // The same for every connection, which is what keeps due_ sorted by plain push_back.
    const int delay_;
    int listen_ = -1, ep_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    // Request bytes received so far, by descriptor. Used by the loop thread alone until it is
    // joined, so there is no lock.
    std::map<int, std::string> conns_;
    std::deque<Due> due_;
    std::thread thread_;
};

// One exchange with the buffers it needs. After arm, job points at this object's own req and rsp,
// so the object must stay where it is until the exchange is over.
struct Job {
    std::vector<unsigned char> body = bench::pattern(64);
    std::vector<unsigned char> room = std::vector<unsigned char>(256);
    ssl_msg req{}, rsp{};
    ssl_tcp_job job{};
    // Sets everything afresh before each use. rsp.buf_len goes in as the room available and comes
    // back as the reply's length, so without this a second run would offer 64 bytes instead of
    // 256.
    void arm(int port, bool tls, int timeout) {
        req = ssl_msg{7, body.data(), static_cast<int32_t>(body.size()), 0};
        rsp = ssl_msg{0, room.data(), static_cast<int32_t>(room.size()), 0};
        job = ssl_tcp_job{};
        job.ip = "127.0.0.1";
        job.port = port;
        job.req = &req;
        job.rsp = &rsp;
        job.use_ssl = tls ? 1 : 0;
        job.encrypt_type = SSL_BODY_PLAIN;
        job.timeout = timeout;
    }
};

// One batch of n jobs, at most in_flight at once; false when one failed.
bool run_batch(std::vector<Job> &jobs, std::vector<ssl_tcp_job> &records, int port, bool tls,
               int in_flight) {
    // The records are copies, but their pointers still lead to the messages inside jobs, so jobs
    // must outlive the call. records needs at least as many elements as jobs.
    for (size_t i = 0; i < jobs.size(); ++i) {
        jobs[i].arm(port, tls, 5000);
        records[i] = jobs[i].job;
    }
    // Two checks are needed: the call's own return value, then the result of each record.
    if (ssl_tcp_send_msgs(records.data(), static_cast<int>(records.size()), in_flight) != 0) return false;
    for (const auto &r : records)
        if (r.result != SSL_TCP_OK) return false;
    return true;
}

// Builds its own Job, so threads share no buffers; the cost of making those buffers is part of the
// measured time.
bool blocking_exchange(int port, bool tls) {
    Job j;
    j.arm(port, tls, 5000);
    return ssl_tcp_send_msg("127.0.0.1", port, &j.req, &j.rsp, nullptr, tls, SSL_BODY_PLAIN, 5000) ==
           SSL_TCP_OK;
}

void batch_rows(benchmark::State &state, int port, bool tls, int jobs_per_batch, int in_flight) {
    // The buffers are made once, outside the timed loop; only the arming is repeated in each
    // iteration.
    std::vector<Job> jobs(static_cast<size_t>(jobs_per_batch));
    std::vector<ssl_tcp_job> records(jobs.size());
    for (auto _ : state) {
        if (!run_batch(jobs, records, port, tls, in_flight)) {
            state.SkipWithError("a job failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * jobs_per_batch);
}

// threads host threads, each making blocking exchanges one after another;
// an iteration is threads * per_thread exchanges.
void blocking_rows(benchmark::State &state, int port, bool tls, int threads, int per_thread) {
    // Set by whichever thread fails first, and makes the others stop before their next exchange.
    // The error is reported after the join, from the benchmark's own thread.
    std::atomic<bool> failed{false};
    for (auto _ : state) {
        // Threads are made and joined within the iteration, so their start-up counts in the time.
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&] {
                for (int i = 0; i < per_thread && !failed; ++i)
                    if (!blocking_exchange(port, tls)) failed = true;
            });
        for (auto &t : pool) t.join();
        if (failed) {
            state.SkipWithError("ssl_tcp_send_msg failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * threads * per_thread);
}

// The second field of statm is the resident size in pages: with 4096-byte pages, 2,500 pages give
// 2,500 * 4 = 10,000 KB.
long resident_kb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Bytes of the heap in use (glibc), which a warmed heap's RSS may hide.
long heap_in_use() { return static_cast<long>(mallinfo2().uordblks); }

int thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    // stoi skips the blanks after the 8 characters of the label. The result is -1 if the line is
    // not found.
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// 1,000 plain jobs at once against a device that answers after 500 ms: the
// resident memory they add while in flight, per job, and the threads made.
void memory_row(benchmark::State &state, int port, int warm_port) {
    constexpr int kJobs = 1000;
    std::vector<Job> jobs(kJobs);
    std::vector<ssl_tcp_job> records(jobs.size());
    // The thread's buffer and the library's first allocations, against a
    // device that answers at once.
    run_batch(jobs, records, warm_port, false, 10);
    double per_job_kb = 0, heap_per_job_kb = 0;
    int threads_added = 0;
    for (auto _ : state) {
        const long before = resident_kb();
        const long heap_before = heap_in_use();
        const int threads_before = thread_count();
        std::atomic<bool> done{false};
        // The peaks start at the readings taken before the batch, so the differences below cannot
        // be negative.
        std::atomic<long> peak{before}, heap_peak{heap_before};
        std::atomic<int> peak_threads{threads_before};
        // Samples about every 5 ms while the batch blocks this thread; the device's 500 ms delay
        // leaves it time to see the jobs all waiting together.
        std::thread sampler([&] {
            while (!done) {
                const long r = resident_kb();
                if (r > peak) peak = r;
                const long h = heap_in_use();
                if (h > heap_peak) heap_peak = h;
                const int t = thread_count() - 1;  // less the sampler itself
                if (t > peak_threads) peak_threads = t;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        const bool ok = run_batch(jobs, records, port, false, kJobs);
        // The sampler is stopped and joined before ok is tested, because leaving the scope with a
        // joinable std::thread would end the program.
        done = true;
        sampler.join();
        if (!ok) {
            state.SkipWithError("a job failed");
            break;
        }
        // The largest of the repetitions: a later one may find the heap grown.
        const double kb = static_cast<double>(peak - before) / kJobs;
        if (kb > per_job_kb) per_job_kb = kb;
        // Bytes to KB per job: a rise of 2,048,000 bytes is 2,000 KB, or 2 KB for each of the
        // 1,000 jobs.
        const double heap_kb = static_cast<double>(heap_peak - heap_before) / 1024.0 / kJobs;
        if (heap_kb > heap_per_job_kb) heap_per_job_kb = heap_kb;
        if (peak_threads - threads_before > threads_added) threads_added = peak_threads - threads_before;
    }
    state.counters["rss_kb_per_exchange"] = per_job_kb;
    state.counters["heap_kb_per_exchange"] = heap_per_job_kb;
    state.counters["threads_made"] = threads_added;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kJobs);
}

}  // namespace

int main(int argc, char **argv) {
    // The library's INFO lines would be most of the run: errors only.
    if (std::getenv("SEALWIRE_LOG") == nullptr) setenv("SEALWIRE_LOG", "error", 1);
    // Comes after the setenv above, since the library takes its log setting when it starts.
    ssl_init();
    // Static, so the servers outlast every benchmark run and are destroyed only at exit, after
    // ssl_uninit.
    static DelayedEcho delayed20(20);
    static DelayedEcho delayed500(500);
    bench::EchoServer::Options po;
    static bench::EchoServer plain(po);
    bench::EchoServer::Options to;
    to.tls = true;
    static bench::EchoServer tls(to);
    const int d20 = delayed20.port(), d500 = delayed500.port(), pp = plain.port(), tp = tls.port();

    // First, while the heap is as the library's start left it.
    benchmark::RegisterBenchmark("batch_memory/lib/64",
                                 [d500, pp](benchmark::State &st) { memory_row(st, d500, pp); })
        ->UseRealTime()->Unit(benchmark::kMillisecond);
    // Names read family/variant/case as scripts/bench_report.py takes them:
    // "lib" is the batch on one thread, the other variant blocking threads;
    // the case is the body size.
    benchmark::RegisterBenchmark("batch_20ms/lib/64",
                                 [d20](benchmark::State &st) { batch_rows(st, d20, false, 5000, 500); })
        ->UseRealTime()->Unit(benchmark::kMillisecond);
    // The delay bounds both rows. Here 64 threads make 40 exchanges each, at least 40 * 20 = 800
    // ms for 2,560 exchanges, or 3,200 a second at best. The batch above needs at least 5,000 /
    // 500 = 10 rounds, 200 ms, or 25,000 a second at best.
    benchmark::RegisterBenchmark("batch_20ms/blocking_64/64",
                                 [d20](benchmark::State &st) { blocking_rows(st, d20, false, 64, 40); })
        ->UseRealTime()->Unit(benchmark::kMillisecond);
    for (const bool over_tls : {false, true}) {
        const int port = over_tls ? tp : pp;
        const std::string family = over_tls ? "batch_tls" : "batch_plain";
        benchmark::RegisterBenchmark((family + "/lib/64").c_str(),
                                     [port, over_tls](benchmark::State &st) {
                                         // TLS batches are smaller, as each exchange costs more.
                                         // The rows still compare, because the rate is counted per
                                         // exchange and not per iteration.
                                         batch_rows(st, port, over_tls, over_tls ? 256 : 1024, 64);
                                     })
            ->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((family + "/blocking_1/64").c_str(),
                                     [port, over_tls](benchmark::State &st) {
                                         blocking_rows(st, port, over_tls, 1, over_tls ? 64 : 512);
                                     })
            ->UseRealTime()->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ssl_uninit();
    return 0;
}
