// Counted start and stop, the detail error and the exact log line format.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "sealwire.h"
#include "test_support.h"

using testsupport::LogCapture;

namespace {

// Brings the library back to its loaded state whatever earlier tests did.
void stop_completely() {
    int a, b, c;
    LogCapture quiet;
    while (ssl_get_detail_error(&a, &b, &c) == 0) ssl_uninit();
}

class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override { stop_completely(); }
    void TearDown() override { stop_completely(); }
};

std::string info_line(const char *function) {
    return "[" + std::to_string(getpid()) + "] SSL INFO \t<" + function + ">\t<";
}

}  // namespace

TEST_F(Lifecycle, CountedStartAndStopWriteTheirCounts) {
    LogCapture log;
    ssl_init();
    ssl_init();
    ssl_uninit();
    int a = -5, b = -5, c = -5;
    EXPECT_EQ(0, ssl_get_detail_error(&a, &b, &c)) << "still running after 2 starts, 1 stop";
    auto lines = log.lines();
    ASSERT_EQ(3u, lines.size()) << log.text();
    EXPECT_EQ("sealwire dll init success. initCount:1", testsupport::log_message(lines[0]));
    EXPECT_EQ("sealwire dll init success. initCount:2", testsupport::log_message(lines[1]));
    EXPECT_EQ("sealwire dll fini success. initCount:1", testsupport::log_message(lines[2]));
    EXPECT_EQ(0u, lines[0].find(info_line("ssl_init")));
    EXPECT_EQ(0u, lines[2].find(info_line("ssl_uninit")));
}

TEST_F(Lifecycle, LastStopTearsDownAndAFreshStartSetsUpAgain) {
    ssl_init();
    SetLastDetailError(7, 8, 9);
    LogCapture log;
    ssl_uninit();
    int a = 1, b = 2, c = 3;
    EXPECT_EQ(-1, ssl_get_detail_error(&a, &b, &c));
    EXPECT_EQ(1, a);  // untouched
    EXPECT_EQ(2, b);
    EXPECT_EQ(3, c);
    SetLastDetailError(4, 5, 6);  // no slots: stores nothing, must not crash
    ssl_init();
    ASSERT_EQ(0, ssl_get_detail_error(&a, &b, &c));
    // New slots: nothing of the old values survives.
    EXPECT_EQ(0, a);
    EXPECT_EQ(0, b);
    EXPECT_EQ(0, c);
    auto lines = log.lines();
    ASSERT_EQ(3u, lines.size()) << log.text();
    EXPECT_EQ("sealwire dll fini success. initCount:0", testsupport::log_message(lines[0]));
    EXPECT_EQ("dll not init", testsupport::log_message(lines[1]));
    EXPECT_NE(std::string::npos, lines[1].find("\t<ssl_get_detail_error>\t"));
    EXPECT_EQ("sealwire dll init success. initCount:1", testsupport::log_message(lines[2]));
}

TEST_F(Lifecycle, StopWithoutStartReportsZero) {
    LogCapture log;
    ssl_uninit();
    ssl_uninit();
    auto lines = log.lines();
    ASSERT_EQ(2u, lines.size());
    for (const auto &l : lines)
        EXPECT_EQ("sealwire dll fini success. initCount:0", testsupport::log_message(l));
    ssl_init();
    EXPECT_EQ("sealwire dll init success. initCount:1",
              testsupport::log_message(log.lines().back()));
}

TEST_F(Lifecycle, DetailErrorBeforeStartIsRefused) {
    LogCapture log;
    int a = 11, b = 12, c = 13;
    EXPECT_EQ(-1, ssl_get_detail_error(&a, &b, &c));
    EXPECT_EQ(11, a);
    EXPECT_EQ(12, b);
    EXPECT_EQ(13, c);
    auto lines = log.lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("[" + std::to_string(getpid()) + "] SSL ERROR\t<ssl_get_detail_error>\t<",
              lines[0].substr(0, lines[0].find('<', lines[0].find("<ssl") + 1) + 1));
    EXPECT_EQ("dll not init", testsupport::log_message(lines[0]));
}

TEST_F(Lifecycle, DetailErrorIsPerThreadAndNullPointersAreRefusedSilently) {
    ssl_init();
    SetLastDetailError(7, 8, 9);
    int a = 0, b = 0, c = 0;
    ASSERT_EQ(0, ssl_get_detail_error(&a, &b, &c));
    EXPECT_EQ(7, a);
    EXPECT_EQ(8, b);
    EXPECT_EQ(9, c);

    int ta = -1, tb = -1, tc = -1, tr = -1;
    std::thread t([&] { tr = ssl_get_detail_error(&ta, &tb, &tc); });
    t.join();
    EXPECT_EQ(0, tr);
    EXPECT_EQ(0, ta) << "another thread must not see this thread's values";
    EXPECT_EQ(0, tb);
    EXPECT_EQ(0, tc);

    std::thread t2([] { SetLastDetailError(-1, -2, 0x7FFFFFFF); });
    t2.join();
    ASSERT_EQ(0, ssl_get_detail_error(&a, &b, &c));
    EXPECT_EQ(7, a);

    LogCapture log;
    int x = 99;
    EXPECT_EQ(-1, ssl_get_detail_error(nullptr, &x, &x));
    EXPECT_EQ(-1, ssl_get_detail_error(&x, nullptr, &x));
    EXPECT_EQ(-1, ssl_get_detail_error(&x, &x, nullptr));
    EXPECT_EQ(99, x);
    EXPECT_EQ("", log.text());

    SetLastDetailError(-1, INT32_MIN, 0x7FFFFFFF);  // full 32-bit range survives the slot
    ASSERT_EQ(0, ssl_get_detail_error(&a, &b, &c));
    EXPECT_EQ(-1, a);
    EXPECT_EQ(INT32_MIN, b);
    EXPECT_EQ(0x7FFFFFFF, c);
}

// Threads store and read their detail error while the library is stopped
// and started again under them: every read gives the thread's own triple
// or, after a new start, zeros (under TSan: no race with the stop).
TEST_F(Lifecycle, DetailErrorOfOtherThreadsSurvivesStopsAndStartsUnderThem) {
    LogCapture quiet;
    ssl_init();
    constexpr int kThreads = 4;
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10000000 && !stop.load(); ++i) {
                SetLastDetailError(100 + t, i, -t);
                int a = -1, b = -1, c = -1;
                if (ssl_get_detail_error(&a, &b, &c) != 0) {
                    // Stopped: each refusal is a log line, so do not spin.
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    continue;
                }
                reads.fetch_add(1);
                const bool own = a == 100 + t && b == i && c == -t;
                const bool fresh = a == 0 && b == 0 && c == 0;
                if (!own && !fresh) wrong.fetch_add(1);
            }
        });
    }
    for (int cycle = 0; cycle < 200; ++cycle) {
        ssl_uninit();
        ssl_init();
        // A start is slow under sanitizers: each start waits (bounded) until
        // the threads have read under it.
        const int before = reads.load();
        for (int w = 0; w < 1000 && reads.load() == before; ++w)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    stop.store(true);
    for (auto &th : threads) th.join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_GT(reads.load(), 0);
    // The stopping thread's own value does not carry into a new start.
    SetLastDetailError(1, 2, 3);
    ssl_uninit();
    ssl_init();
    int a = -1, b = -1, c = -1;
    ASSERT_EQ(0, ssl_get_detail_error(&a, &b, &c));
    EXPECT_EQ(0, a);
    EXPECT_EQ(0, b);
    EXPECT_EQ(0, c);
}

TEST_F(Lifecycle, InfoAndErrorLinesHaveTheExactFormat) {
    LogCapture log;
    ssl_init();
    int a;
    ssl_uninit();
    ssl_get_detail_error(&a, &a, &a);
    std::string text = log.text();
    const std::string pid = std::to_string(getpid());
    // One blank after INFO, none after ERROR, a tab before each field, one
    // line feed at the end.
    std::regex info("\\[" + pid + "\\] SSL INFO \t<ssl_init>\t<[0-9]+>,"
                    "sealwire dll init success\\. initCount:1\n");
    std::regex error("\\[" + pid + "\\] SSL ERROR\t<ssl_get_detail_error>\t<[0-9]+>,dll not init\n");
    size_t first = text.find('\n') + 1;
    size_t second = text.find('\n', first) + 1;
    EXPECT_TRUE(std::regex_match(text.substr(0, first), info)) << text;
    EXPECT_TRUE(std::regex_match(text.substr(second), error)) << text;
}
