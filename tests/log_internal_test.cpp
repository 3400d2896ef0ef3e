// The log routine's bounds.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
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
    SW_LOG_ERROR("f", "%s", "");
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

// Lines written while the output changes: each goes whole to the output it
// started on and none is lost, so a file is closed only once no line is
// being written to it.
TEST(DebugLog, OutputChangedWhileThreadsWriteLosesNoLine) {
    testsupport::TempDir dir;
    constexpr int kThreads = 8, kFiles = 6, kLinesPerOutput = 500;
    std::vector<std::string> paths;
    // Writers write without pause, at most kLinesPerOutput lines a thread
    // for each output, so that however the threads are scheduled they are
    // still writing when the output changes and none runs out before the
    // last one.
    std::atomic<int> outputs_set{0}, written{0};
    std::atomic<bool> stop{false};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    LogCapture log;  // the platform channel, between the files
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &outputs_set, &written, &stop, deadline] {
            const std::string body(200, static_cast<char>('a' + t));
            int output = -1, lines = 0;
            while (!stop && std::chrono::steady_clock::now() < deadline) {
                if (outputs_set.load() != output) {
                    output = outputs_set.load();
                    lines = 0;
                }
                if (lines == kLinesPerOutput) {
                    std::this_thread::yield();
                    continue;
                }
                SW_LOG_INFO("thread", "%s", body.c_str());
                ++lines;
                ++written;
            }
        });
    // After a change, waits (at most 5 s) until lines begun after it were
    // finished: at most one a thread was under way when it returned.
    auto change_output = [&](sw::LogChannel channel, ZRT_File file) {
        sw::log_set_output(sw::LogLevel::info, channel, file);
        const int from = written.load();
        ++outputs_set;
        for (int i = 0; i < 5000 && written.load() <= from + 3 * kThreads; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    for (int f = 0; f < kFiles; ++f) {
        paths.push_back(dir.path() + "/log" + std::to_string(f));
        const ZRT_File file = ZRT_OpenAppend(paths.back().c_str());
        ASSERT_NE(ZRT_FILE_INVALID, file);
        change_output(sw::LogChannel::file, file);
        change_output(sw::LogChannel::platform, ZRT_FILE_INVALID);
    }
    stop = true;
    for (auto &th : threads) th.join();
    std::string all = log.stop();
    for (const std::string &p : paths) all += testsupport::read_file(p);
    size_t lines = 0;
    for (size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1, ++lines) {
        const std::string m = testsupport::log_message(all.substr(at, end - at));
        ASSERT_EQ(200u, m.size()) << "line " << lines;
        ASSERT_EQ(std::string(200, m[0]), m);
    }
    EXPECT_EQ(static_cast<size_t>(written.load()), lines);
    for (const std::string &p : paths)
        EXPECT_FALSE(testsupport::read_file(p).empty()) << p << " took no line while it was the output";
}

TEST(DebugLog, LoggingKeepsTheCallersErrno) {
    errno = 1234;
    SW_LOG_ERROR("f", "x");
    EXPECT_EQ(1234, errno);
}

// A line its level filters out is not made at all: its arguments (the
// process id and the message's) are not evaluated; one that passes is.
TEST(DebugLog, FilteredLinesEvaluateNoArgument) {
    struct Case {
        sw::LogLevel level;
        int info_calls, error_calls;  // evaluations of each line's argument
    } cases[] = {{sw::LogLevel::info, 1, 1}, {sw::LogLevel::error, 0, 1}, {sw::LogLevel::off, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.level));
        int info = 0, error = 0;
        LogCapture log;
        sw::log_set_output(c.level, sw::LogChannel::platform, ZRT_FILE_INVALID);
        SW_LOG_INFO("f", "%d", ++info);
        SW_LOG_ERROR("f", "%d", ++error);
        sw::log_set_output(sw::LogLevel::info, sw::LogChannel::platform, ZRT_FILE_INVALID);
        EXPECT_EQ(c.info_calls, info);
        EXPECT_EQ(c.error_calls, error);
        EXPECT_EQ(static_cast<size_t>(c.info_calls + c.error_calls), log.lines().size());
    }
}

// The process id a line shows is read once, and again in a child after
// fork: the child's lines show the child's.
TEST(DebugLog, ChildAfterForkLogsItsOwnProcessId) {
    LogCapture log;
    SW_LOG_INFO("parent", "before");  // the parent's id is read and kept
    int pipe_fds[2];
    ASSERT_EQ(0, pipe(pipe_fds));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipe_fds[0]);
        sw::log_set_output(sw::LogLevel::info, sw::LogChannel::file, pipe_fds[1]);
        SW_LOG_INFO("child", "after fork");
        _exit(0);
    }
    close(pipe_fds[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_EQ(0, text.rfind("[" + std::to_string(child) + "] SSL INFO ", 0)) << text;
    EXPECT_EQ(0, log.stop().rfind("[" + std::to_string(getpid()) + "] SSL INFO ", 0));
}
