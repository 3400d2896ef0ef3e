// `sealwire serve` against clients that stall or flood it: stalled TLS
// handshakes, the connection limits, the per-stage deadlines, a standard
// output that nobody reads, and a steady load with nothing growing.
#include "serve_clients.h"
#include "test_support.h"
#include "tool_process.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <sealwire.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace servetest;
using tooltest::ServeProcess;
using Clock = std::chrono::steady_clock;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The server bounds its own stop to about a second; a stop that waited for
// its clients would take their limits (a minute here). The test's bound
// catches that, not a stop slowed by a loaded machine or a sanitizer's exit.
constexpr double kStopBoundMs = 4000;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::vector<std::string> tls_args(std::vector<std::string> more) {
    const TestCert &cert = test_cert();
    std::vector<std::string> a = {"--tls", "--cert", cert.cert, "--cert-key", cert.key};
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

// A TLS client that sends its ClientHello and then nothing: the server's
// handshake waits for an answer that never comes. The hello is made by
// OpenSSL into memory and written to the socket by hand, so that nothing
// reads the server's answer.
class StalledHandshake {
public:
    explicit StalledHandshake(int port) {
        fd_ = connect_from("127.0.0.2", port);
        SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
        SSL *ssl = ctx ? SSL_new(ctx) : nullptr;
        if (fd_ >= 0 && ssl) {
            SSL_set_bio(ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
            SSL_connect(ssl);  // wants the server's answer
            char *hello = nullptr;
            const long n = BIO_get_mem_data(SSL_get_wbio(ssl), &hello);
            hello_sent_ = n > 0 && ::send(fd_, hello, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
        }
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
    ~StalledHandshake() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool hello_sent() const { return hello_sent_; }
    int fd() const { return fd_; }
    // True once the server closed or reset the connection (within wait_ms);
    // what it sent of its handshake meanwhile is read and dropped.
    bool cut_by_server(int wait_ms = 0) const {
        const auto end = Clock::now() + std::chrono::milliseconds(wait_ms);
        for (int round = 0; round < 10000; ++round) {
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
            if (n > 0) continue;
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            if (left <= 0) return false;
            pollfd p{fd_, POLLIN | POLLRDHUP, 0};
            ::poll(&p, 1, left);
        }
        return false;
    }

private:
    int fd_ = -1;
    bool hello_sent_ = false;
};

// The server's descriptor count once it is back to `settled`, polled for up
// to 10 s: the connections a phase just ended may still be closing in a
// server slowed by a sanitizer on a loaded machine. A descriptor that is
// never closed keeps the count above it.
int descriptors_settled_at(int pid, int settled) {
    int n = descriptor_count(pid);
    for (int round = 0; round < 500 && n != settled; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        n = descriptor_count(pid);
    }
    return n;
}

}  // namespace

// Handshakes that wait for their clients wait in the loops: with one worker
// and eight stalled handshakes a client's exchange is served before any of
// them is cut, and each is cut at its own limit (--idle-timeout from its
// ClientHello), not before, with where its handshake stood.
TEST(ServeStall, StalledHandshakesHoldNoWorkerAndGoAtTheirLimit) {
    constexpr int kLimitMs = 2000;
    ServeProcess server(tls_args({"--key", body_key(), "--threads", "1", "--idle-timeout",
                                  std::to_string(kLimitMs)}));
    ASSERT_TRUE(server.started()) << server.err();
    const auto t0 = Clock::now();
    std::vector<std::unique_ptr<StalledHandshake>> stalled;
    for (int i = 0; i < 8; ++i) {
        stalled.push_back(std::make_unique<StalledHandshake>(server.port()));
        ASSERT_TRUE(stalled.back()->hello_sent());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // their handshakes have begun

    testsupport::LogCapture quiet;
    ssl_init();
    double ms = 0;
    std::string why;
    const bool ok = checked_exchange(server.port(), true, true, "past the stalled ones", 5000,
                                     &ms, &why);
    ssl_uninit();
    quiet.stop();
    EXPECT_TRUE(ok) << why << " after " << ms << " ms";
    double first_cut_ms = -1;
    for (auto &h : stalled) {
        EXPECT_TRUE(h->cut_by_server(kLimitMs + 5000));
        if (first_cut_ms < 0) first_cut_ms = ms_since(t0);
    }
    EXPECT_GE(first_cut_ms, kLimitMs);
    EXPECT_EQ(0, server.stop());
    const std::string log = server.out();
    EXPECT_EQ(1, count_of(log, "result=ok")) << log;
    EXPECT_EQ(8, count_of(log, "result=handshake-failed detail=\"SSL_accept waiting for the client"))
        << log;
    EXPECT_EQ(8, count_of(log, "cut=timeout")) << log;
    // Answered while the stalled ones were all still held.
    EXPECT_LT(log.find("result=ok"), log.find("cut=timeout")) << log;
}

// Clients that start a handshake and stop: 16 that send one record of a
// single byte (the start of a ClientHello, `16 03 01 00 01 01`) and 16 that
// send a whole ClientHello, each renewed when the server cuts it. They
// wait on their clients without holding the workers a legitimate client's
// handshake needs.
class HandshakeAttack {
public:
    explicit HandshakeAttack(int port) : port_(port) {
        for (int i = 0; i < 16; ++i) {
            partial_.push_back(open_partial());
            whole_.push_back(std::make_unique<StalledHandshake>(port_));
        }
        // Read before the renewals start: from then on the thread alone
        // touches the connections.
        complete_ = true;
        for (int fd : partial_) complete_ = complete_ && fd >= 0;
        for (const auto &h : whole_) complete_ = complete_ && h->hello_sent();
        thread_ = std::thread([this] {
            for (int round = 0; round < 600 && !stop_; ++round) {
                for (int &fd : partial_)
                    if (closed_by_server(fd)) {
                        ::close(fd);
                        fd = open_partial();
                        ++renewed_;
                    }
                for (auto &h : whole_)
                    if (h->cut_by_server()) {
                        h = std::make_unique<StalledHandshake>(port_);
                        ++renewed_;
                    }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~HandshakeAttack() {
        stop_ = true;
        thread_.join();
        for (int fd : partial_) ::close(fd);
    }
    bool complete() const { return complete_; }
    int renewed() const { return renewed_; }

private:
    int open_partial() const {
        const int fd = connect_from("127.0.0.3", port_);
        if (fd >= 0 && ::send(fd, "\x16\x03\x01\x00\x01\x01", 6, MSG_NOSIGNAL) != 6) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    int port_;
    std::vector<int> partial_;
    std::vector<std::unique_ptr<StalledHandshake>> whole_;
    bool complete_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> renewed_{0};
    std::thread thread_;
};

// The attack, renewed as the server cuts its connections (at the exchange's
// limit of 1 s), while ten TLS clients come one after another over about two
// seconds. With one worker, a handshake that held it until its client's
// limit would queue the rest behind the attackers' for seconds; each
// exchange must end within 1 s (more only under sanitizers, whose TLS is
// several times slower on a loaded machine).
TEST(ServeStall, StalledAndPartialHandshakesKeepNoTlsClientWaiting) {
    ServeProcess server(tls_args({"--key", body_key(), "--threads", "1", "--idle-timeout", "5000",
                                  "--timeout", "1000"}));
    ASSERT_TRUE(server.started()) << server.err();
    HandshakeAttack attack(server.port());
    ASSERT_TRUE(attack.complete());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the server holds them

    testsupport::LogCapture quiet;
    ssl_init();
    int failed = 0;
    double slowest = 0;
    std::string first_fault;
    for (int i = 0; i < 10; ++i) {
        double ms = 0;
        std::string why;
        if (!checked_exchange(server.port(), true, i % 2 == 0, body_for(4, i), 5000, &ms, &why) &&
            failed++ == 0)
            first_fault = why;
        slowest = std::max(slowest, ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ssl_uninit();
    quiet.stop();
    const int renewed = attack.renewed();
    std::printf("10 TLS exchanges past 32 stalled handshakes (%d renewed), slowest %.1f ms\n",
                renewed, slowest);
    EXPECT_EQ(0, failed) << first_fault;
    EXPECT_LT(slowest, kSanitized ? 3000 : 1000);
    EXPECT_GE(renewed, 32);  // every attacker was cut and came back at least once
    EXPECT_EQ(0, server.stop());
    const std::string log = server.out();
    EXPECT_EQ(10, count_of(log, "result=ok")) << log;
    EXPECT_GE(count_of(log, "result=handshake-failed(timeout)"), 16) << log;  // one-record ones
    EXPECT_GE(count_of(log, "cut=timeout"), 16) << log;  // whole ClientHellos
}

// A handshake that waits for its client is idle for the limits: a new
// client over --max-connections takes the place of the oldest of them.
TEST(ServeStall, AStalledHandshakeIsEvictedLikeAnIdleConnection) {
    ServeProcess server(tls_args({"--key", body_key(), "--max-connections", "4",
                                  "--idle-timeout", "60000", "--timeout", "60000"}));
    ASSERT_TRUE(server.started()) << server.err();
    std::vector<std::unique_ptr<StalledHandshake>> stalled;
    for (int i = 0; i < 4; ++i) {
        stalled.push_back(std::make_unique<StalledHandshake>(server.port()));
        ASSERT_TRUE(stalled.back()->hello_sent());
        ASSERT_TRUE(wait_until_accepted(server.port()));  // taken in this order
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    testsupport::LogCapture quiet;
    ssl_init();
    double ms = 0;
    std::string why;
    const bool ok = checked_exchange(server.port(), true, false, "room for me", 5000, &ms, &why);
    ssl_uninit();
    quiet.stop();
    EXPECT_TRUE(ok) << why;
    EXPECT_TRUE(closed_by_server(stalled[0]->fd(), 3000));
    for (size_t i = 1; i < stalled.size(); ++i) EXPECT_FALSE(closed_by_server(stalled[i]->fd()));
    EXPECT_EQ(0, server.stop());
    const std::string log = server.out();
    EXPECT_EQ(1, count_of(log, "cut=evicted")) << log;
    EXPECT_EQ(1, count_of(log, "result=ok")) << log;
}

// Over a limit the oldest idle connection goes: of the same address for
// the per-client limit, of all for the server's; a client that sends at
// once always gets in.
TEST(ServeLimits, OverALimitTheOldestIdleConnectionIsClosed) {
    ServeProcess server({"--key", body_key(), "--max-connections", "6", "--max-per-client", "3",
                         "--idle-timeout", "60000", "--timeout", "60000"});
    ASSERT_TRUE(server.started()) << server.err();
    auto open = [&](const char *from) {
        const int fd = connect_from(from, server.port());
        // One at a time, so that the server takes them in this order.
        EXPECT_TRUE(wait_until_accepted(server.port()));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return fd;
    };
    const int a1 = open("127.0.0.2"), a2 = open("127.0.0.2"), a3 = open("127.0.0.2");
    const int a4 = open("127.0.0.2");  // over the per-client limit: a1 goes
    EXPECT_TRUE(closed_by_server(a1, 3000));
    EXPECT_FALSE(closed_by_server(a2));
    const int b1 = open("127.0.0.3"), b2 = open("127.0.0.3"), c1 = open("127.0.0.4");
    EXPECT_FALSE(closed_by_server(a2));  // six open: a2 a3 a4 b1 b2 c1
    const int d1 = open("127.0.0.5");    // over the server's limit: a2, the oldest, goes
    EXPECT_TRUE(closed_by_server(a2, 3000));
    EXPECT_FALSE(closed_by_server(a3));

    testsupport::LogCapture quiet;
    ssl_init();
    double ms = 0;
    std::string why;
    const bool ok = checked_exchange(server.port(), false, true, "let me in", 3000, &ms, &why);
    ssl_uninit();
    quiet.stop();
    EXPECT_TRUE(ok) << why;
    EXPECT_TRUE(closed_by_server(a3, 3000)) << "the exchange took the oldest idle one's place";
    for (int fd : {a4, b1, b2, c1, d1}) EXPECT_FALSE(closed_by_server(fd)) << fd;

    EXPECT_EQ(0, server.stop());
    for (int fd : {a1, a2, a3, a4, b1, b2, c1, d1}) ::close(fd);
    const std::string log = server.out();
    EXPECT_EQ(3, count_of(log, "result=no-request(evicted)")) << log;
    EXPECT_EQ(1, count_of(log, "result=ok")) << log;
}

// Silent connections that come at once, from one address or several, into
// loops that each accept on their own: the limits are exact, each extra
// connection either took the place of one that was evicted or was refused,
// and what is kept stays kept.
TEST(ServeLimits, LimitsAreExactAcrossLoops) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int addresses, each;  // from 127.0.0.2 on
        int kept, per_address;
    };
    const Case cases[] = {
        {"per-client limit, 4 loops", {"--loops", "4", "--max-per-client", "3"}, 1, 40, 3, 3},
        {"connection limit, 64 loops",
         {"--loops", "64", "--max-connections", "20", "--max-per-client", "4"}, 8, 5, 20, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--idle-timeout", "60000", "--timeout", "60000"});
        ServeProcess server(args);
        ASSERT_TRUE(server.started()) << server.err();
        std::vector<std::vector<int>> fds(static_cast<size_t>(c.addresses));
        for (int i = 0; i < c.each; ++i)
            for (int a = 0; a < c.addresses; ++a)
                fds[a].push_back(connect_from("127.0.0." + std::to_string(2 + a), server.port()));
        ASSERT_TRUE(wait_until_accepted(server.port()));
        const int total = c.addresses * c.each;
        auto open_of = [&](int a) {
            int n = 0;
            for (int fd : fds[a]) n += closed_by_server(fd) ? 0 : 1;
            return n;
        };
        auto open_now = [&] {
            int n = 0;
            for (int a = 0; a < c.addresses; ++a) n += open_of(a);
            return n;
        };
        // The evictions asked of other loops land within a few wake-ups.
        int open = open_now();
        for (int round = 0; round < 250 && open > c.kept; ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            open = open_now();
        }
        EXPECT_EQ(c.kept, open);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(c.kept, open_now()) << "kept ones were closed later";
        for (int a = 0; a < c.addresses; ++a) EXPECT_LE(open_of(a), c.per_address) << a;
        EXPECT_EQ(0, server.stop());
        for (auto &list : fds)
            for (int fd : list) ::close(fd);
        const std::string log = server.out();
        EXPECT_EQ(total - c.kept,
                  count_of(log, "result=no-request(evicted)") + count_of(log, "result=refused("))
            << log;
        EXPECT_EQ(c.kept, count_of(log, "result=no-request(stopped)")) << log;
    }
}

// The first byte must come within --idle-timeout, the whole exchange within
// --timeout: a silent client goes early, one that keeps sending a byte lasts
// until the exchange's limit. Plain and TLS (before its ClientHello is whole).
TEST(ServeDeadlines, SilentClientsGoAtTheIdleLimitSlowOnesAtTheExchangeLimit) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        std::vector<std::string> limits = {"--idle-timeout", "300", "--timeout", "1500"};
        ServeProcess server(tls ? tls_args(limits) : limits);
        ASSERT_TRUE(server.started()) << server.err();
        const auto t0 = Clock::now();
        const int silent = connect_from("127.0.0.2", server.port());
        const int slow = connect_from("127.0.0.3", server.port());
        const std::string bytes = tls ? std::string("\x16\x03\x01\x02\x00", 5) + std::string(20, 'h')
                                      : std::string(25, '\x9e');
        double silent_ms = -1, slow_ms = -1;
        for (size_t i = 0; i < 80 && (silent_ms < 0 || slow_ms < 0); ++i) {
            if (slow_ms < 0) ::send(slow, &bytes[i % bytes.size()], 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (silent_ms < 0 && closed_by_server(silent)) silent_ms = ms_since(t0);
            if (slow_ms < 0 && closed_by_server(slow)) slow_ms = ms_since(t0);
        }
        ::close(silent);
        ::close(slow);
        // Not before the limits; the upper bounds only catch a hang.
        EXPECT_GE(silent_ms, 300);
        EXPECT_LT(silent_ms, 1400);
        EXPECT_GE(slow_ms, 1500);
        EXPECT_LT(slow_ms, 6000);
        EXPECT_EQ(0, server.stop());
        const std::string log = server.out();
        const std::string cut = tls ? "result=handshake-failed(timeout)" : "result=no-request(timeout)";
        EXPECT_EQ(2, count_of(log, cut)) << log;
    }
}

// By default a client's first byte may come after two of TCP's
// retransmission back-offs (1 s, then 2 s): a silent client is still held at
// 3.2 s.
TEST(ServeDeadlines, TheDefaultIdleLimitOutlastsTwoRetransmissions) {
    ServeProcess server({"--key", body_key()});
    ASSERT_TRUE(server.started()) << server.err();
    const int late = connect_from("127.0.0.2", server.port());
    std::this_thread::sleep_for(std::chrono::milliseconds(3200));
    EXPECT_FALSE(closed_by_server(late));
    ::close(late);
    EXPECT_EQ(0, server.stop());
    EXPECT_EQ(0, count_of(server.out(), "result=no-request(timeout)")) << server.out();
}

// Standard output a pipe that is never read: every exchange is served, the
// lines that found the log's queue full are counted, and a stop still ends
// the server within a second.
TEST(ServeLog, UnreadStdoutPipeHoldsNoExchangeNorTheStop) {
    ServeProcess server({"--key", body_key()}, ServeProcess::Output::unread_pipe);
    ASSERT_TRUE(server.started()) << server.err();
    constexpr int kThreads = 4, kEach = 2500;
    std::atomic<int> failed{0};
    std::string first_fault;
    std::mutex fault_mutex;
    testsupport::LogCapture quiet;
    ssl_init();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                double ms;
                std::string why;
                if (!checked_exchange(server.port(), false, i % 2 == 0, body_for(t, i), 3000, &ms,
                                      &why)) {
                    std::lock_guard<std::mutex> lock(fault_mutex);
                    if (failed++ == 0) first_fault = why;
                    if (failed > 20) return;  // it has stalled: no need to wait out every call
                }
            }
        });
    }
    for (auto &th : threads) th.join();
    ssl_uninit();
    quiet.stop();
    EXPECT_EQ(0, failed.load()) << first_fault;

    const auto t0 = Clock::now();
    EXPECT_EQ(0, server.stop(5000));
    const double stop_ms = ms_since(t0);
    std::printf("stop with an unread standard output: %.0f ms\n", stop_ms);
    EXPECT_LT(stop_ms, kStopBoundMs);

    const std::string err = server.err();
    const std::string stopped = "stopped after " + std::to_string(kThreads * kEach) +
                                " exchanges (0 failed), ";
    const size_t at = err.find(stopped);
    ASSERT_NE(std::string::npos, at) << err;
    const long dropped = std::atol(err.c_str() + at + stopped.size());
    EXPECT_GT(dropped, 0) << "the pipe never filled";
    // What reached the pipe is whole lines; with the dropped ones, one per
    // exchange and the listening line.
    const std::string piped = server.stdout_pipe_text();
    ASSERT_FALSE(piped.empty());
    EXPECT_EQ('\n', piped.back());
    EXPECT_EQ(0u, piped.rfind("listening on ", 0));
    EXPECT_EQ(kThreads * kEach + 1, count_of(piped, "\n") + dropped);
}

// 32 clients for 10 s: nothing fails, and the server's resident memory and
// descriptors after the load are what they were after a warm-up.
TEST(ServeLoad, ThirtyTwoClientsTenSecondsNothingFailsNothingGrows) {
    ServeProcess server(tls_args({"--key", body_key()}));
    ServeProcess plain({"--key", body_key()});
    ASSERT_TRUE(server.started() && plain.started()) << server.err() << plain.err();
    std::atomic<long> done{0}, failed{0};
    std::string first_fault;
    std::mutex fault_mutex;
    auto phase = [&](double seconds) {
        const auto end = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
        std::vector<std::thread> threads;
        for (int t = 0; t < 32; ++t) {
            threads.emplace_back([&, t] {
                const bool tls = t % 8 == 0;  // four TLS clients, the rest plain or AES
                for (int i = 0; i < 1000000 && Clock::now() < end; ++i) {
                    double ms;
                    std::string why;
                    if (checked_exchange(tls ? server.port() : plain.port(), tls, t % 2 == 1,
                                         body_for(t, i), 5000, &ms, &why)) {
                        ++done;
                    } else {
                        std::lock_guard<std::mutex> lock(fault_mutex);
                        if (failed++ == 0) first_fault = why;
                    }
                }
            });
        }
        for (auto &th : threads) th.join();
    };
    const int fds_idle[2] = {descriptor_count(server.pid()), descriptor_count(plain.pid())};
    testsupport::LogCapture quiet;
    ssl_init();
    phase(2);
    // Let the servers' last connections end before counting.
    const int fds_warm[2] = {descriptors_settled_at(server.pid(), fds_idle[0]),
                             descriptors_settled_at(plain.pid(), fds_idle[1])};
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long rss_warm[2] = {resident_kib(server.pid()), resident_kib(plain.pid())};
    phase(8);
    const int fds_end[2] = {descriptors_settled_at(server.pid(), fds_warm[0]),
                            descriptors_settled_at(plain.pid(), fds_warm[1])};
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long rss_end[2] = {resident_kib(server.pid()), resident_kib(plain.pid())};
    ssl_uninit();
    quiet.stop();

    EXPECT_EQ(0, failed.load()) << first_fault;
    EXPECT_GT(done.load(), 32);
    for (int s = 0; s < 2; ++s) {
        SCOPED_TRACE(s == 0 ? "tls server" : "plain server");
        EXPECT_EQ(fds_warm[s], fds_end[s]);
        ASSERT_GT(rss_warm[s], 0);
        // Sanitizers keep freed memory in quarantine and their own tables:
        // their resident size says nothing about the server's.
        if (!kSanitized) {
            EXPECT_LT(rss_end[s] - rss_warm[s], 2048) << rss_warm[s] << " KiB before";
        }
    }
    EXPECT_EQ(0, server.stop());
    EXPECT_EQ(0, plain.stop());
    EXPECT_EQ(done.load(), count_of(server.out(), "result=ok") + count_of(plain.out(), "result=ok"));
}

// TLS connections that end in a protocol error leave OpenSSL's error queue
// of the loop's thread filled; the next connections' waits must still read
// as waits, not as failures.
TEST(ServeTls, ConnectionsThatFailDoNotFailTheNextOnes) {
    ServeProcess server(tls_args({"--key", body_key()}));
    ASSERT_TRUE(server.started()) << server.err();
    testsupport::LogCapture quiet;
    ssl_init();
    int failed = 0;
    std::string first_fault;
    for (int round = 0; round < 5; ++round) {
        // A finished handshake, then bytes that are no TLS record.
        const int fd = connect_from("127.0.0.2", server.port());
        SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        const bool shook = SSL_connect(ssl) == 1;
        const std::string junk(64, '\x17');
        ::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
        closed_by_server(fd, 3000);
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        ::close(fd);
        EXPECT_TRUE(shook);
        double ms = 0;
        std::string why;
        if (!checked_exchange(server.port(), true, round % 2 == 0, body_for(3, round), 3000, &ms,
                              &why)) {
            if (failed++ == 0) first_fault = why;
        }
    }
    ssl_uninit();
    quiet.stop();
    EXPECT_EQ(0, failed) << first_fault;
    EXPECT_EQ(0, server.stop());
    EXPECT_EQ(5, count_of(server.out(), "result=ok")) << server.out();
}

// SIGINT (like SIGTERM) ends the server within a second while clients hold
// connections open, some sending a byte now and then, and nobody reads its
// standard output.
TEST(ServeLog, InterruptEndsItWithinASecondWhateverClientsAndStdoutDo) {
    ServeProcess server({"--idle-timeout", "60000", "--timeout", "60000"},
                        ServeProcess::Output::unread_pipe);
    ASSERT_TRUE(server.started()) << server.err();
    std::vector<int> held;
    for (int i = 0; i < 60; ++i) held.push_back(connect_from("127.0.0.2", server.port()));
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < 10; ++i) ::send(held[i], "\x9e", 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto t0 = Clock::now();
    ASSERT_EQ(0, ::kill(server.pid(), SIGINT));
    EXPECT_EQ(0, server.wait(5000));
    const double stop_ms = ms_since(t0);
    std::printf("stop by SIGINT with 60 held connections: %.0f ms\n", stop_ms);
    EXPECT_LT(stop_ms, kStopBoundMs);
    for (int fd : held) {
        EXPECT_TRUE(closed_by_server(fd, 1000));
        ::close(fd);
    }
    EXPECT_TRUE(server.err().find("stopped after 60 exchanges (60 failed)") != std::string::npos)
        << server.err();
}
