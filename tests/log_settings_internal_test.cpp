// The log's settings: SEALWIRE_LOG (info, error, off) and SEALWIRE_LOG_FILE
// (a file appended to, or syslog), read at the first ssl_init.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/log.h"
#include "sealwire.h"
#include "test_support.h"

using testsupport::LogCapture;
using testsupport::TempDir;

// The system log as the library hands it lines: this program's own
// definition of syslog stands in for the C library's (it is linked first),
// so the test sees each record's priority and text.
namespace {
std::mutex g_syslog_lock;
std::vector<std::pair<int, std::string>> g_syslog_records;

void record_syslog(int priority, const char *fmt, va_list ap) {
    char text[16384];
    std::vsnprintf(text, sizeof text, fmt, ap);
    std::lock_guard<std::mutex> guard(g_syslog_lock);
    g_syslog_records.emplace_back(priority, text);
}
}  // namespace

extern "C" void syslog(int priority, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    record_syslog(priority, fmt, ap);
    va_end(ap);
}
extern "C" void __syslog_chk(int priority, int, const char *fmt, ...) {  // _FORTIFY_SOURCE form
    va_list ap;
    va_start(ap, fmt);
    record_syslog(priority, fmt, ap);
    va_end(ap);
}

namespace {

constexpr int kLogUser = 1 << 3, kLogErr = 3, kLogInfo = 6;

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

std::vector<std::string> messages(const std::vector<std::string> &lines) {
    std::vector<std::string> m;
    for (const auto &l : lines) m.push_back(testsupport::log_message(l));
    return m;
}

void set_or_clear(const char *name, const char *value) {
    if (value) setenv(name, value, 1);
    else unsetenv(name);
}

class LogSettings : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("SEALWIRE_LOG");
        unsetenv("SEALWIRE_LOG_FILE");
    }
    void TearDown() override {
        unsetenv("SEALWIRE_LOG");
        unsetenv("SEALWIRE_LOG_FILE");
        LogCapture quiet;
        ssl_init();  // back to the default output for the tests that follow
        ssl_uninit();
    }

    // Starts the library with the settings, writes one INFO and one ERROR
    // line and a parameter error of an export, stops it; gives standard error.
    static std::string session(const char *level, const char *file) {
        set_or_clear("SEALWIRE_LOG", level);
        set_or_clear("SEALWIRE_LOG_FILE", file);
        LogCapture log;
        ssl_init();
        SW_LOG_INFO("probe", "an info line");
        SW_LOG_ERROR("probe", "an error line");
        char *out = nullptr;
        int out_len = 0;
        EXPECT_EQ(-1, ssl_base64_encode(nullptr, 1, &out, &out_len));
        ssl_uninit();
        return log.stop();
    }
};

const std::vector<std::string> kAllLines = {
    "sealwire dll init success. initCount:1", "an info line", "an error line",
    "ssl_base64_encode parameter error", "sealwire dll fini success. initCount:0"};
const std::vector<std::string> kErrorLines = {"an error line", "ssl_base64_encode parameter error"};
const std::vector<std::string> kNoLines = {};

TEST_F(LogSettings, LevelPicksTheLinesOnStandardError) {
    struct Case {
        const char *level;
        std::vector<std::string> expected;
    } cases[] = {
        {nullptr, kAllLines}, {"", kAllLines},           {"info", kAllLines},
        {"error", kErrorLines}, {"ERROR", kErrorLines}, {"off", kNoLines},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level ? c.level : "(unset)");
        EXPECT_EQ(c.expected, messages(split_lines(session(c.level, nullptr))));
    }
}

TEST_F(LogSettings, UnknownLevelLogsEverythingAndNamesTheValue) {
    std::vector<std::string> expected = kAllLines;
    expected.insert(expected.begin(), "SEALWIRE_LOG=verbose is not info, error or off; every line is logged");
    EXPECT_EQ(expected, messages(split_lines(session("verbose", nullptr))));
}

TEST_F(LogSettings, LinesAreAppendedToTheFileInTheSameFormat) {
    TempDir dir;
    const std::string path = dir.file("sealwire.log");
    testsupport::write_file(path, "a line written before\n");
    struct Case {
        const char *level;
        std::vector<std::string> expected;
    } cases[] = {{nullptr, kAllLines}, {"error", kErrorLines}, {"off", kNoLines}};
    std::vector<std::string> expected_file = {"a line written before"};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level ? c.level : "(unset)");
        EXPECT_EQ("", session(c.level, path.c_str())) << "nothing on standard error";
        expected_file.insert(expected_file.end(), c.expected.begin(), c.expected.end());
    }
    std::vector<std::string> lines = split_lines(testsupport::read_file(path));
    EXPECT_EQ(expected_file, messages(lines)) << "appended, never truncated";
    // The line format is the platform channel's, byte for byte.
    const std::string pid = std::to_string(getpid());
    ASSERT_GE(lines.size(), 3u);
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("\\[" + pid + "\\] SSL INFO \t<ssl_init>\t<[0-9]+>,sealwire dll init success. initCount:1")))
        << lines[1];
    EXPECT_TRUE(std::regex_match(lines[3], std::regex("\\[" + pid + "\\] SSL ERROR\t<probe>\t<[0-9]+>,an error line")))
        << lines[3];
}

TEST_F(LogSettings, FileThatCannotBeOpenedKeepsStandardErrorAndSaysWhy) {
    TempDir dir;
    const std::string path = dir.file("no-such-dir/sealwire.log");
    std::vector<std::string> expected = kAllLines;
    expected.insert(expected.begin(), "SEALWIRE_LOG_FILE=" + path +
                                          " cannot be opened for appending (system error 2); "
                                          "the log stays on the debugger channel");
    EXPECT_EQ(expected, messages(split_lines(session(nullptr, path.c_str()))));
}

// A log file that is a symbolic link, a FIFO or a device is refused with
// the line of a file that cannot be opened, and the start never waits for
// a FIFO's reader. A link planted where a privileged host logs would make
// it append to the file the link names.
TEST_F(LogSettings, LogFileThatIsNotARegularFileIsRefused) {
    TempDir dir;
    const std::string target = dir.file("root-only");
    testsupport::write_file(target, "kept\n");
    const std::string link = dir.file("planted.log");
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
    const std::string fifo = dir.file("fifo");
    ASSERT_TRUE(testsupport::make_fifo(fifo));
    const std::string read_fifo = dir.file("read-fifo");
    ASSERT_TRUE(testsupport::make_fifo(read_fifo));
    const int reader = open(read_fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const struct Case {
        std::string path;
        int error;
    } cases[] = {
        {link, ELOOP}, {fifo, ENXIO}, {read_fifo, EINVAL}, {"/dev/null", EINVAL}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        std::string err;
        EXPECT_TRUE(testsupport::returns_without_waiting_on_fifo(
            c.path, [&] { err = session(nullptr, c.path.c_str()); }))
            << "ssl_init waits for the FIFO's reader";
        std::vector<std::string> expected = kAllLines;
        expected.insert(expected.begin(), "SEALWIRE_LOG_FILE=" + c.path +
                                              " cannot be opened for appending (system error " +
                                              std::to_string(c.error) +
                                              "); the log stays on the debugger channel");
        EXPECT_EQ(expected, messages(split_lines(err)));
    }
    close(reader);
    EXPECT_EQ("kept\n", testsupport::read_file(target));
}

// Lines the log file does not take (here a file size limit, as a full disk
// would) are counted, and the last stop says how many on the debugger
// channel; the count starts again after.
TEST_F(LogSettings, LinesTheFileDidNotTakeAreCountedAtTheLastStop) {
    TempDir dir;
    const std::string path = dir.file("full.log");
    const std::string before(300, 'x');
    testsupport::write_file(path, before);
    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
    struct rlimit limit = saved;
    limit.rlim_cur = before.size();  // the file takes no byte more
    void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
    const std::string err = session(nullptr, path.c_str());
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(std::vector<std::string>{std::to_string(kAllLines.size()) +
                                       " log lines could not be written to the log file"},
              messages(split_lines(err)));
    EXPECT_EQ(before, testsupport::read_file(path));
    EXPECT_EQ("", session(nullptr, path.c_str())) << "lines of before are reported once";
}

TEST_F(LogSettings, SettingsAreReadAgainAtANewStartOnly) {
    TempDir dir;
    const std::string path = dir.file("sealwire.log");
    LogCapture log;
    const int fds = testsupport::open_fd_count();
    set_or_clear("SEALWIRE_LOG_FILE", path.c_str());
    ssl_init();
    unsetenv("SEALWIRE_LOG_FILE");
    ssl_init();  // counted: not a new start, the file stays
    SW_LOG_INFO("probe", "to the file");
    ssl_uninit();
    ssl_uninit();
    SW_LOG_INFO("probe", "after the stop, still to the file");
    EXPECT_EQ("", log.text());
    ssl_init();  // a new start: the setting is gone, the file is closed
    SW_LOG_INFO("probe", "back on standard error");
    ssl_uninit();
    EXPECT_EQ(fds, testsupport::open_fd_count()) << "the log file is closed";
    EXPECT_EQ((std::vector<std::string>{"sealwire dll init success. initCount:1", "back on standard error",
                                        "sealwire dll fini success. initCount:0"}),
              messages(split_lines(log.stop())));
    EXPECT_EQ((std::vector<std::string>{"sealwire dll init success. initCount:1",
                                        "sealwire dll init success. initCount:2", "to the file",
                                        "sealwire dll fini success. initCount:1",
                                        "sealwire dll fini success. initCount:0",
                                        "after the stop, still to the file"}),
              messages(split_lines(testsupport::read_file(path))));
}

// Each writer logs `count` lines of 300 copies of its own letter.
void write_lines(char letter, int count) {
    const std::string body(300, letter);
    for (int i = 0; i < count; ++i) SW_LOG_INFO("writer", "%s", body.c_str());
}

// Every line whole: 300 copies of one letter; counts per letter.
std::vector<int> count_whole_lines(const std::string &path, int letters) {
    std::vector<int> counts(static_cast<size_t>(letters), 0);
    for (const auto &l : split_lines(testsupport::read_file(path))) {
        const std::string m = testsupport::log_message(l);
        if (m.rfind("sealwire dll", 0) == 0) continue;
        EXPECT_EQ(300u, m.size()) << l.substr(0, 80);
        if (m.size() != 300u) continue;
        const int letter = m[0] - 'a';
        EXPECT_EQ(std::string(300, m[0]), m);
        if (letter >= 0 && letter < letters) ++counts[static_cast<size_t>(letter)];
    }
    return counts;
}

TEST_F(LogSettings, LinesOfEightThreadsInOneFileNeverMix) {
    TempDir dir;
    const std::string path = dir.file("sealwire.log");
    setenv("SEALWIRE_LOG_FILE", path.c_str(), 1);
    ssl_init();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) threads.emplace_back(write_lines, static_cast<char>('a' + t), 200);
    for (auto &th : threads) th.join();
    ssl_uninit();
    EXPECT_EQ(std::vector<int>(8, 200), count_whole_lines(path, 8));
}

TEST_F(LogSettings, LinesOfTwoProcessesInOneFileNeverMix) {
    TempDir dir;
    const std::string path = dir.file("sealwire.log");
    setenv("SEALWIRE_LOG_FILE", path.c_str(), 1);
    // Forked before the library starts: each process opens the file itself.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    const char first = child == 0 ? 'a' : 'c';
    ssl_init();
    std::thread other(write_lines, static_cast<char>(first + 1), 500);
    write_lines(first, 500);
    other.join();
    ssl_uninit();
    if (child == 0) _exit(0);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(std::vector<int>(4, 500), count_whole_lines(path, 4));
}

TEST_F(LogSettings, SyslogGetsEachLineWithItsPriority) {
    struct Case {
        const char *level;
        std::vector<std::string> expected;
    } cases[] = {{nullptr, kAllLines}, {"error", kErrorLines}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level ? c.level : "(unset)");
        {
            std::lock_guard<std::mutex> guard(g_syslog_lock);
            g_syslog_records.clear();
        }
        EXPECT_EQ("", session(c.level, "syslog"));
        std::lock_guard<std::mutex> guard(g_syslog_lock);
        std::vector<std::string> lines;
        for (const auto &r : g_syslog_records) {
            const bool error = r.second.find("] SSL ERROR\t") != std::string::npos;
            EXPECT_EQ(kLogUser | (error ? kLogErr : kLogInfo), r.first) << r.second;
            EXPECT_EQ(std::string::npos, r.second.find('\n')) << "syslog ends the record itself";
            lines.push_back(r.second);
        }
        EXPECT_EQ(c.expected, messages(lines));
    }
}

}  // namespace
