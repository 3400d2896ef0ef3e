// The log routine's bounds.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "sealwire.h"
#include "test_support.h"

using testsupport::LogCapture;

TEST(DebugLog, LineLongerThanTheBufferIsCutAndStillEndsInOneLineFeed) {
    std::string huge(20000, 'x');
    LogCapture log;
    SW_LOG_ERROR("f", "%s", huge.c_str());
    SW_LOG_INFO("g", "after");
    std::string text = log.stop();
    size_t first_end = text.find('\n');
    ASSERT_NE(std::string::npos, first_end);
    EXPECT_EQ(static_cast<size_t>(sw::kLogLineSize - 2), first_end)
        << "the line, its line feed and the zero byte fill 10240 bytes";
    EXPECT_EQ(std::string::npos, text.find('\0'));
    EXPECT_EQ("after", testsupport::log_message(text.substr(first_end + 1, text.size() - first_end - 2)));
    EXPECT_EQ('\n', text.back());
}

TEST(DebugLog, LineThatJustFitsIsNotCut) {
    LogCapture log;
    SW_LOG_ERROR("f", "");
    std::string prefix = log.text();
    ASSERT_FALSE(prefix.empty());
    size_t room = sw::kLogLineSize - 2 - (prefix.size() - 1);
    std::string msg(room, 'y');
    LogCapture log2;
    SW_LOG_ERROR("f", "%s", msg.c_str());
    std::string text = log2.stop();
    EXPECT_EQ(msg + "\n", testsupport::log_message(text) + "");
}

TEST(DebugLog, LinesOfManyThreadsNeverMix) {
    LogCapture log;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            std::string body(300, static_cast<char>('a' + t));
            for (int i = 0; i < 200; ++i) SW_LOG_INFO("thread", "%s", body.c_str());
        });
    for (auto &th : threads) th.join();
    auto lines = log.lines();
    ASSERT_EQ(8u * 200u, lines.size());
    for (const auto &l : lines) {
        std::string m = testsupport::log_message(l);
        ASSERT_EQ(300u, m.size());
        EXPECT_EQ(std::string(300, m[0]), m);
    }
}

TEST(DebugLog, LoggingKeepsTheCallersErrno) {
    errno = 1234;
    SW_LOG_ERROR("f", "x");
    EXPECT_EQ(1234, errno);
}
