// What bounds an exchange against peers that trickle, links that are slow
// but move, the whole-call deadline, and host signals.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "device_server.h"
#include "packet_head.h"
#include "paced_proxy.h"
#include "sealwire.h"
#include "test_cert.h"
#include "test_support.h"

using testsupport::DeviceServer;
using testsupport::LogCapture;
using testsupport::PacedProxy;
using testsupport::PacketHead;
using Clock = std::chrono::steady_clock;

namespace {

long long ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// The library started under some settings, stopped and the settings cleared
// at the end (each test runs in a process of its own).
class Started {
public:
    Started() : Started(std::vector<std::pair<const char *, const char *>>{}) {}
    explicit Started(std::vector<std::pair<const char *, const char *>> settings)
        : settings_(std::move(settings)) {
        for (const auto &s : settings_) setenv(s.first, s.second, 1);
        LogCapture quiet;
        ssl_init();
    }
    ~Started() {
        LogCapture quiet;
        ssl_uninit();
        for (const auto &s : settings_) unsetenv(s.first);
    }

private:
    std::vector<std::pair<const char *, const char *>> settings_;
};

struct Certificate {
    testsupport::TempDir dir;
    std::string cert = dir.file("c.pem"), key = dir.file("k.pem");
    Certificate() { EXPECT_TRUE(testsupport::make_test_certificate(cert, key)); }
};

struct Result {
    int rc = 99;
    int code = -1, ssl = -1, sys = -1;
    long long ms = 0;
    std::string log;
    std::string body;
};

Result exchange(int port, bool tls, int timeout, const std::string &body = "ping",
                size_t room_size = 8192) {
    std::string request = body;
    std::string room(room_size, '\0');
    ssl_msg req{7, reinterpret_cast<unsigned char *>(&request[0]), static_cast<int32_t>(request.size()), 0};
    ssl_msg rsp{0, reinterpret_cast<unsigned char *>(&room[0]), static_cast<int32_t>(room.size()), 0};
    Result r;
    LogCapture log;
    const auto t0 = Clock::now();
    r.rc = ssl_tcp_send_msg("127.0.0.1", port, &req, &rsp, nullptr, tls, SSL_BODY_PLAIN, timeout);
    r.ms = ms_since(t0);
    ssl_get_detail_error(&r.code, &r.ssl, &r.sys);
    r.log = log.text();
    if (r.rc == SSL_TCP_OK) r.body = room.substr(0, static_cast<size_t>(rsp.buf_len));
    return r;
}

// A device answering `body` as its reply, written as the options say.
DeviceServer::Options answering(const std::string &body, int whole_first, int piece, int gap_ms,
                                const Certificate *tls) {
    DeviceServer::Options o;
    o.mode = DeviceServer::Mode::Reply;
    const std::string answer = testsupport::make_packet(PacketHead{}, body);
    o.responder = [answer](const testsupport::DeviceRequest &) { return answer; };
    o.whole_first = whole_first;
    o.piece = piece;
    o.piece_gap_ms = gap_ms;
    o.hold_ms = 20000;
    o.record = false;
    if (tls != nullptr) {
        o.cert_file = tls->cert;
        o.key_file = tls->key;
    }
    return o;
}

constexpr long long kSlackMs = 1500;

}  // namespace

// One table of peers: each ends (or succeeds) within the bound that holds
// for it, with its result, detail error and line.
TEST(ExchangeBounds, PeersThatTrickleEndWithinTheirBoundAndSlowLinksThatMoveSucceed) {
    Started lib;
    Certificate cert;
    const std::string body(6000, 'b');
    struct Case {
        const char *name;
        bool tls;
        int timeout;
        int whole_first, piece, gap_ms;      // how the device writes its reply
        PacedProxy::Pace link;               // the link from the device
        int rc, code, sys;
        long long at_least_ms, at_most_ms;   // without the slack
        const char *line;                    // in the log, "" for none asked
    } cases[] = {
        {"TLS handshake one byte every 20 ms", true, 600, 0, 0, 0, {1, 20},
         SSL_TCP_ERR_CONNECT, SSL_DETAIL_HANDSHAKE, ETIMEDOUT, 600 - 5, 600, "ssl_connect failed."},
        {"plain body one byte every 100 ms after the head", false, 500, 32, 1, 100, {},
         SSL_TCP_ERR_TIMEOUT, SSL_DETAIL_WAIT, ETIMEDOUT, 500 - 5, 2 * 500, "less than SEALWIRE_MIN_RATE 1024"},
        {"TLS body one byte every 100 ms after the head", true, 500, 32, 1, 100, {},
         SSL_TCP_ERR_TIMEOUT, SSL_DETAIL_WAIT, ETIMEDOUT, 500 - 5, 2 * 500, "less than SEALWIRE_MIN_RATE 1024"},
        {"plain head, then silence", false, 400, 32, 6000, 1500, {},
         SSL_TCP_ERR_TIMEOUT, SSL_DETAIL_WAIT, ETIMEDOUT, 400 - 5, 400, ""},
        {"plain reply at 4 kB/s", false, 1000, 32, 400, 100, {}, SSL_TCP_OK, 0, 0, 1300, 1500, ""},
        {"TLS reply at 4 kB/s", true, 1000, 32, 400, 100, {}, SSL_TCP_OK, 0, 0, 1300, 1500, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DeviceServer device(answering(body, c.whole_first, c.piece, c.gap_ms, c.tls ? &cert : nullptr));
        int port = device.port();
        std::unique_ptr<PacedProxy> link;
        if (c.link.chunk > 0) {
            link.reset(new PacedProxy(device.port(), {}, c.link));
            port = link->port();
        }
        SetLastDetailError(0, 0, 0);
        const Result r = exchange(port, c.tls, c.timeout);
        std::printf("%s: rc %d in %lld ms\n", c.name, r.rc, r.ms);
        EXPECT_EQ(c.rc, r.rc) << r.log;
        EXPECT_GE(r.ms, c.at_least_ms);
        EXPECT_LE(r.ms, c.at_most_ms + kSlackMs);
        if (c.rc == SSL_TCP_OK) {
            EXPECT_EQ(body, r.body);
            continue;
        }
        EXPECT_EQ(c.code, r.code);
        EXPECT_EQ(c.sys, r.sys);
        EXPECT_NE(std::string::npos, r.log.find(c.line)) << r.log;
    }
}

// A device behind a small receive buffer that reads 1 MiB at about 64 kB/s
// (16 s): every send wait sees bytes acknowledged, and the head wait starts
// once they are, so the exchange succeeds with a time-out of 3000 ms, plain
// and TLS (run side by side).
TEST(ExchangeBounds, DeviceReadingOneMebibyteAt64kBsSucceeds) {
    Started lib;
    Certificate cert;
    const std::string request(1 << 20, 'r');
    std::vector<Result> results(2);
    std::vector<std::thread> runs;
    std::vector<std::unique_ptr<DeviceServer>> devices;
    std::vector<std::unique_ptr<PacedProxy>> links;
    for (int tls = 0; tls < 2; ++tls) {
        DeviceServer::Options o;
        o.mode = DeviceServer::Mode::Reply;
        o.responder = [](const testsupport::DeviceRequest &) {
            return testsupport::make_packet(PacketHead{}, "taken");
        };
        o.hold_ms = 60000;
        o.record = false;
        if (tls) {
            o.cert_file = cert.cert;
            o.key_file = cert.key;
        }
        devices.emplace_back(new DeviceServer(o));
        links.emplace_back(new PacedProxy(devices.back()->port(), {4096, 62}, {}, 8192));
    }
    for (int tls = 0; tls < 2; ++tls)
        runs.emplace_back([&, tls] { results[tls] = exchange(links[tls]->port(), tls != 0, 3000, request); });
    for (auto &t : runs) t.join();
    for (int tls = 0; tls < 2; ++tls) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        std::printf("%s: rc %d in %lld ms\n", tls ? "TLS" : "plain", results[tls].rc, results[tls].ms);
        EXPECT_EQ(SSL_TCP_OK, results[tls].rc) << results[tls].code << "," << results[tls].sys;
        EXPECT_EQ("taken", results[tls].body);
        EXPECT_GE(results[tls].ms, 10000) << "the link was not slow";
        EXPECT_LT(results[tls].ms, 60000);
    }
}

// SEALWIRE_EXCHANGE_DEADLINE ends a call at its value: in the connect phase
// (a trickled TLS handshake under a long time-out) with -2, after it (a
// reply that would take 1.5 s) with -6; detail (8, 0, ETIMEDOUT) and a line.
TEST(ExchangeBounds, DeadlineEndsTheCallAtItsValue) {
    Started lib(std::vector<std::pair<const char *, const char *>>{{"SEALWIRE_EXCHANGE_DEADLINE", "700"}});
    Certificate cert;
    struct Case {
        const char *name;
        bool tls;
        PacedProxy::Pace link;
        int rc;
    } cases[] = {
        {"TLS handshake trickled", true, {1, 20}, SSL_TCP_ERR_CONNECT},
        {"plain reply at 4 kB/s", false, {}, SSL_TCP_ERR_TIMEOUT},
        {"TLS reply at 4 kB/s", true, {}, SSL_TCP_ERR_TIMEOUT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DeviceServer device(answering(std::string(6000, 'd'), 32, 400, 100, c.tls ? &cert : nullptr));
        int port = device.port();
        std::unique_ptr<PacedProxy> link;
        if (c.link.chunk > 0) {
            link.reset(new PacedProxy(device.port(), {}, c.link));
            port = link->port();
        }
        const Result r = exchange(port, c.tls, 3000);
        std::printf("%s: rc %d in %lld ms\n", c.name, r.rc, r.ms);
        EXPECT_EQ(c.rc, r.rc) << r.log;
        EXPECT_GE(r.ms, 700 - 5);
        EXPECT_LE(r.ms, 700 + kSlackMs);
        EXPECT_EQ(SSL_DETAIL_WAIT, r.code);
        EXPECT_EQ(ETIMEDOUT, r.sys);
        EXPECT_NE(std::string::npos, r.log.find("the exchange deadline of 700 ms ran out")) << r.log;
    }
}

namespace {
std::atomic<int> signals_handled{0};
void count_signal(int) { signals_handled.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

// A host's SA_RESTART signals at 100 Hz and at 2 kHz, sent to the thread
// that runs the exchanges: every exchange succeeds, plain and TLS.
TEST(ExchangeBounds, SignalStormFailsNoExchange) {
    Started lib;
    Certificate cert;
    DeviceServer plain(answering("pong", 0, 0, 0, nullptr));
    DeviceServer tls(answering("pong", 0, 0, 0, &cert));
    struct sigaction action {}, old {};
    action.sa_handler = count_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(0, sigaction(SIGUSR2, &action, &old));
    struct Case {
        int gap_us;
        int plain_count, tls_count;
    } cases[] = {{10000, 150, 40}, {500, 300, 60}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.gap_us);
        const pthread_t target = pthread_self();
        std::atomic<bool> done{false};
        signals_handled = 0;
        std::thread storm([&] {
            for (int i = 0; i < 200000 && !done; ++i) {
                pthread_kill(target, SIGUSR2);
                std::this_thread::sleep_for(std::chrono::microseconds(c.gap_us));
            }
        });
        int failed = 0;
        std::string first_failure;
        // Every kind at least its count, and on until the storm has hit the
        // exchanges often enough (a fast machine finishes them between two
        // signals at 100 Hz); bounded in time.
        const int total = c.plain_count + c.tls_count;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int i = 0; i < total || (signals_handled.load() <= 20 &&
                                      std::chrono::steady_clock::now() < give_up);
             ++i) {
            const bool over_tls = i % total >= c.plain_count;
            const Result r = exchange(over_tls ? tls.port() : plain.port(), over_tls, 3000);
            if (r.rc != SSL_TCP_OK || r.body != "pong") {
                if (failed++ == 0)
                    first_failure = std::to_string(r.rc) + " (" + std::to_string(r.code) + "," +
                                    std::to_string(r.ssl) + "," + std::to_string(r.sys) + ") " + r.log;
            }
        }
        done = true;
        storm.join();
        std::printf("every %d us: %d signals handled, %d failed\n", c.gap_us, signals_handled.load(), failed);
        EXPECT_EQ(0, failed) << first_failure;
        EXPECT_GT(signals_handled.load(), 20);
    }
    sigaction(SIGUSR2, &old, nullptr);
}
