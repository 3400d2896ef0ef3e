// The log's settings under Windows, set in the process's own environment
// block as a host would (SetEnvironmentVariableW): SEALWIRE_LOG picks the
// lines, SEALWIRE_LOG_FILE moves them from OutputDebugStringA to a file.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sealwire.h"
#include "win_support.h"

using wintest::DebugLogCapture;

namespace {

std::vector<std::string> messages(const std::vector<std::string> &lines) {
    std::vector<std::string> m;
    for (const auto &l : lines) m.push_back(wintest::log_message(l));
    return m;
}

std::vector<std::string> file_lines(const std::string &path) {
    std::vector<std::string> lines;
    std::string text = wintest::read_file(path), line;
    for (char ch : text) {
        if (ch == '\n') {
            lines.push_back(line);
            line.clear();
        } else if (ch != '\r') {
            line += ch;
        }
    }
    return lines;
}

void set_env(const wchar_t *name, const std::wstring &value) {
    SetEnvironmentVariableW(name, value.empty() ? nullptr : value.c_str());
}

class WinLogSettings : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t dir[MAX_PATH];
        ASSERT_GT(GetTempPathW(MAX_PATH, dir), 0u);
        path_ = std::wstring(dir) + L"sealwire-log-" + std::to_wstring(GetCurrentProcessId()) + L".log";
        DeleteFileW(path_.c_str());
    }
    void TearDown() override {
        set_env(L"SEALWIRE_LOG", L"");
        set_env(L"SEALWIRE_LOG_FILE", L"");
        DebugLogCapture quiet;
        ssl_init();  // back to the default output
        ssl_uninit();
        DeleteFileW(path_.c_str());
    }
    // One start with the settings, a parameter error, one stop; gives what
    // reached OutputDebugStringA.
    static std::vector<std::string> session(const std::wstring &level, const std::wstring &file) {
        set_env(L"SEALWIRE_LOG", level);
        set_env(L"SEALWIRE_LOG_FILE", file);
        DebugLogCapture log;
        ssl_init();
        char *out = nullptr;
        int out_len = 0;
        EXPECT_EQ(-1, ssl_base64_encode(nullptr, 1, &out, &out_len));
        ssl_uninit();
        return messages(log.lines());
    }
    std::string narrow_path() const { return std::string(path_.begin(), path_.end()); }
    std::wstring path_;
};

const std::vector<std::string> kAll = {"sealwire dll init success. initCount:1",
                                       "ssl_base64_encode parameter error",
                                       "sealwire dll fini success. initCount:0"};

TEST_F(WinLogSettings, LevelPicksTheLinesOnTheDebugger) {
    EXPECT_EQ(kAll, session(L"info", L""));
    EXPECT_EQ(std::vector<std::string>{"ssl_base64_encode parameter error"}, session(L"error", L""));
    EXPECT_EQ(std::vector<std::string>{}, session(L"off", L""));
}

TEST_F(WinLogSettings, FileTakesTheLinesAndIsAppendedTo) {
    EXPECT_EQ(std::vector<std::string>{}, session(L"", path_));
    EXPECT_EQ(std::vector<std::string>{}, session(L"error", path_));
    std::vector<std::string> expected = kAll;
    expected.push_back("ssl_base64_encode parameter error");
    EXPECT_EQ(expected, messages(file_lines(narrow_path())));
}

TEST_F(WinLogSettings, SyslogIsRefusedWithAReason) {
    std::vector<std::string> expected = kAll;
    expected.insert(expected.begin(),
                    "SEALWIRE_LOG_FILE=syslog: this system has no syslog; the log stays on the "
                    "debugger channel");
    EXPECT_EQ(expected, session(L"", L"syslog"));
}

// A log file that is a device is refused with the line of a file that
// cannot be opened: ERROR_CANT_ACCESS_FILE. (Symbolic links are refused the
// same way on Windows, opened as reparse points; Wine's links do not show as
// reparse points, so that case is not tested here.)
TEST_F(WinLogSettings, DeviceIsRefused) {
    std::vector<std::string> expected = kAll;
    expected.insert(expected.begin(), "SEALWIRE_LOG_FILE=NUL cannot be opened for appending "
                                      "(system error 1920); the log stays on the debugger channel");
    EXPECT_EQ(expected, session(L"", L"NUL"));
}

}  // namespace
