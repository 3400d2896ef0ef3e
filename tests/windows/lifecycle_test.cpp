// Start and stop, the detail error and the log under Windows: the lines go
// to OutputDebugStringA with the process id of _getpid, Winsock lives from
// the first start to the last stop, and the thread's last error survives
// the library's logging.
#include <winsock2.h>
#include <windows.h>
#include <process.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "sealwire.h"
#include "win_support.h"

using wintest::DebugLogCapture;

namespace {

void stop_completely() {
    int a, b, c;
    DebugLogCapture quiet;
    while (ssl_get_detail_error(&a, &b, &c) == 0) ssl_uninit();
}

class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override { stop_completely(); }
    void TearDown() override { stop_completely(); }
};

std::string info_prefix(const char *function) {
    return "[" + std::to_string(_getpid()) + "] SSL INFO \t<" + function + ">\t<";
}

// Winsock answers a socket call with WSANOTINITIALISED until someone in the
// process has started it.
int socket_error_now() {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return WSAGetLastError();
    closesocket(s);
    return 0;
}

}  // namespace

TEST_F(Lifecycle, CountedStartAndStopWriteTheirLinesToTheDebugger) {
    DebugLogCapture log;
    ssl_init();
    ssl_init();
    ssl_uninit();
    ssl_uninit();
    auto lines = log.lines();
    ASSERT_EQ(4u, lines.size()) << log.text();
    const char *messages[] = {"sealwire dll init success. initCount:1",
                              "sealwire dll init success. initCount:2",
                              "sealwire dll fini success. initCount:1",
                              "sealwire dll fini success. initCount:0"};
    const char *functions[] = {"ssl_init", "ssl_init", "ssl_uninit", "ssl_uninit"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(messages[i], wintest::log_message(lines[i])) << lines[i];
        EXPECT_EQ(0u, lines[i].find(info_prefix(functions[i]))) << lines[i];
    }
    // Each call is one whole line: text, then a line feed, nothing else.
    EXPECT_EQ('\n', log.text().back());
}

TEST_F(Lifecycle, WinsockRunsFromFirstStartToLastStop) {
    ASSERT_EQ(WSANOTINITIALISED, socket_error_now()) << "the test program must not start Winsock";
    ssl_init();
    EXPECT_EQ(0, socket_error_now());
    ssl_init();
    ssl_uninit();
    EXPECT_EQ(0, socket_error_now()) << "one user left: Winsock must still run";
    ssl_uninit();
    EXPECT_EQ(WSANOTINITIALISED, socket_error_now());
}

TEST_F(Lifecycle, DetailErrorIsPerThreadAndRefusedBeforeStart) {
    int a = 1, b = 2, c = 3;
    {
        DebugLogCapture log;
        EXPECT_EQ(-1, ssl_get_detail_error(&a, &b, &c));
        EXPECT_TRUE(wintest::has_message(log.lines(), "dll not init")) << log.text();
    }
    EXPECT_EQ(1, a);
    ssl_init();
    SetLastDetailError(10035, -7, 10004);
    int other[3] = {-1, -1, -1};
    std::thread t([&] {
        ssl_get_detail_error(&other[0], &other[1], &other[2]);
        SetLastDetailError(1, 2, 3);
    });
    t.join();
    EXPECT_EQ(0, other[0]) << "a thread that stored nothing reads 0";
    EXPECT_EQ(0, other[1]);
    EXPECT_EQ(0, other[2]);
    ASSERT_EQ(0, ssl_get_detail_error(&a, &b, &c));
    EXPECT_EQ(10035, a);
    EXPECT_EQ(-7, b);
    EXPECT_EQ(10004, c);
    ssl_uninit();
}

TEST_F(Lifecycle, LastErrorSurvivesLoggingAndDetailErrorCalls) {
    // Callers log a failure first and read the system error afterwards.
    int a, b, c;
    SetLastError(ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(-1, ssl_get_detail_error(&a, &b, &c));  // writes "dll not init"
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());

    ssl_init();
    WSASetLastError(WSAECONNREFUSED);
    SetLastDetailError(4, 0, WSAECONNREFUSED);
    EXPECT_EQ(WSAECONNREFUSED, WSAGetLastError());
    EXPECT_EQ(0, ssl_get_detail_error(&a, &b, &c));  // reads thread slots
    EXPECT_EQ(WSAECONNREFUSED, WSAGetLastError());
    ssl_uninit();
}

// Run alone by the Wine driver with the debugstr channel on; it checks that
// these four lines, with this process id, reach Wine's debugger output.
TEST(DebugChannel, StartAndStopLines) {
    std::printf("pid=%d\n", _getpid());
    std::fflush(stdout);
    ssl_init();
    ssl_init();
    ssl_uninit();
    ssl_uninit();
}
