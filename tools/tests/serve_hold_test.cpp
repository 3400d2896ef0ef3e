// `sealwire serve` under an attack of idle connections: a thousand silent
// ones and a hundred that send a byte a second, all held open by the server
// while legitimate clients are served, each in a short time. Runs alone
// (RUN_SERIAL): the time bound is per exchange.
#include "serve_clients.h"
#include "test_support.h"
#include "tool_process.h"

#include <gtest/gtest.h>

#include <sealwire.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace servetest;
using tooltest::ServeProcess;

namespace {

constexpr int kSilent = 1000;
constexpr int kTrickling = 100;
constexpr int kAddresses = 30;  // attackers come from 127.0.0.10 to .39

// What a held attacker would cost a client that waited behind it: a
// trickling one sends a byte a second. Under ASan and TSan, held to two
// cores, the slowest exchange here took about 55 ms; the bound only catches
// an exchange that waited behind an attacker, not a slow run.
constexpr double kBoundMs = 900;

// The attackers' connections, and a thread that sends each trickling one
// byte every second (the start of a request that never completes).
class Attack {
public:
    Attack(int port, bool tls) {
        for (int i = 0; i < kSilent + kTrickling; ++i) {
            const std::string from = "127.0.0." + std::to_string(10 + i % kAddresses);
            const int fd = connect_from(from, port);
            if (fd < 0) return;
            (i < kSilent ? silent_ : trickling_).push_back(fd);
        }
        // TLS: a handshake record header announcing 512 bytes; plain: a
        // packet head announcing 1000 bytes of body.
        bytes_ = tls ? std::string("\x16\x03\x01\x02\x00", 5) + std::string(600, 'h')
                     : testsupport::from_hex("9ebaace9" "01000000" "00000001" "00000000"
                                             "00000005" "00000000" "000003e8" "00000000") +
                           std::string(600, 'b');
        thread_ = std::thread([this] {
            for (size_t round = 0; round < 120 && !stop_; ++round) {
                for (int fd : trickling_) ::send(fd, &bytes_[round % bytes_.size()], 1, MSG_NOSIGNAL);
                ++rounds_;
                for (int i = 0; i < 20 && !stop_; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    ~Attack() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int fd : silent_) ::close(fd);
        for (int fd : trickling_) ::close(fd);
    }
    bool complete() const {
        return silent_.size() == kSilent && trickling_.size() == kTrickling;
    }
    int rounds() const { return rounds_; }
    // Connections of the attack that the server has closed.
    int closed() const {
        int n = 0;
        for (const auto *set : {&silent_, &trickling_})
            for (int fd : *set) n += closed_by_server(fd) ? 1 : 0;
        return n;
    }

private:
    std::vector<int> silent_, trickling_;
    std::string bytes_;
    std::atomic<bool> stop_{false};
    std::atomic<int> rounds_{0};
    std::thread thread_;
};

struct HoldCase {
    const char *name;
    bool tls;
    int sends;
};

// The case's name stands for it in ctest's list and in failure lines.
void PrintTo(const HoldCase &c, std::ostream *os) { *os << c.name; }

class Hold : public ::testing::TestWithParam<HoldCase> {};

}  // namespace

TEST_P(Hold, IdleAndTricklingConnectionsKeepNoClientOut) {
    const HoldCase &c = GetParam();
    ASSERT_TRUE(raise_descriptor_limit(4 * (kSilent + kTrickling))) << "descriptor limit too low";
    std::vector<std::string> args = {"--key", body_key(), "--idle-timeout", "60000",
                                     "--timeout", "60000", "--max-connections", "4000"};
    if (c.tls) {
        const TestCert &cert = test_cert();
        ASSERT_FALSE(cert.cert.empty());
        args.insert(args.end(), {"--tls", "--cert", cert.cert, "--cert-key", cert.key});
    }
    ServeProcess server(args);
    ASSERT_TRUE(server.started()) << server.err();

    Attack attack(server.port(), c.tls);
    ASSERT_TRUE(attack.complete()) << "could not open the attackers' connections";
    // Every attacker is held by the server, and the trickling ones have sent.
    for (int i = 0; i < 200 && (descriptor_count(server.pid()) < kSilent + kTrickling ||
                                attack.rounds() < 2);
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_GE(descriptor_count(server.pid()), kSilent + kTrickling);

    testsupport::LogCapture quiet;  // the client's INFO lines
    ssl_init();
    int failed = 0, slow = 0;
    double slowest = 0;
    std::string first_fault;
    for (int i = 0; i < c.sends; ++i) {
        double ms = 0;
        std::string why;
        const bool ok = checked_exchange(server.port(), c.tls, i % 2 == 1, body_for(1, i), 3000,
                                         &ms, &why);
        if (!ok) {
            ++failed;
            if (first_fault.empty()) first_fault = "exchange " + std::to_string(i) + ": " + why;
        }
        if (ms > kBoundMs) ++slow;
        if (ms > slowest) slowest = ms;
    }
    ssl_uninit();
    quiet.stop();
    std::printf("%d exchanges past %d held attackers, slowest %.1f ms\n", c.sends,
                kSilent + kTrickling, slowest);

    EXPECT_EQ(0, failed) << first_fault;
    EXPECT_EQ(0, slow) << "slowest exchange " << slowest << " ms, bound " << kBoundMs << " ms";
    EXPECT_GE(attack.rounds(), 2);
    EXPECT_EQ(0, attack.closed()) << "the server let attackers go: they were not held";

    // The stop ends it within a second with the 1100 held (sanitizer builds
    // add their own work at exit, the leak check).
    const auto stop_start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, server.stop());
    const double stop_ms = std::chrono::duration<double, std::milli>(
                               std::chrono::steady_clock::now() - stop_start).count();
    std::printf("stopped in %.1f ms\n", stop_ms);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    EXPECT_LT(stop_ms, 3000);
#else
    EXPECT_LT(stop_ms, 1000);
#endif
    const std::string log = server.out();
    EXPECT_EQ(c.sends, count_of(log, "result=ok")) << server.err();
    // The held attackers were cut at the stop.
    EXPECT_EQ(kSilent + kTrickling, count_of(log, "(stopped)")) << server.err();
}

INSTANTIATE_TEST_SUITE_P(Serve, Hold,
                         ::testing::Values(HoldCase{"Plain", false, 200},
                                           HoldCase{"Tls", true, 50}),
                         [](const ::testing::TestParamInfo<HoldCase> &i) { return i.param.name; });
