// ssl_tcp_send_msg from Windows against the Linux reference device server
// (`sealwire serve`, started by the driver on 127.0.0.1): plain, AES, TLS
// and TLS with AES, a body large enough to need many sends and receives,
// and a refused connection with Winsock's error number.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "sealwire.h"
#include "win_support.h"

namespace {

// Sends requests with ssl_tcp_send_msg and checks the result code, the echoed body, the reply
// fields, the detail error and the log. Ports, key and the expected extra come from environment
// variables; an unset or non-numeric number reads as 0, which SetUp treats as a missing port. The
// helper send builds both messages and returns a Reply for the tests to compare. The IPv6 test
// brings its own device on a second thread.
int env_int(const char *name) {
    const char *v = std::getenv(name);
    return v == nullptr ? 0 : std::atoi(v);
}

std::string env_text(const char *name) {
    const char *v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
}

class Exchange : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ssl_init(); }
    static void TearDownTestSuite() { ssl_uninit(); }
    void SetUp() override {
        ASSERT_NE(0, env_int("SEALWIRE_PLAIN_PORT")) << "run through run_windows_tests.py";
        ASSERT_NE(0, env_int("SEALWIRE_TLS_PORT"));
    }
};

// body is empty unless result is SSL_TCP_OK; cmd and extra are copied from the response message in
// either case.
struct Reply {
    int result;
    std::string body;
    uint32_t cmd, extra;
};

Reply send(int port, bool tls, int encrypt_type, const std::string &body, uint32_t cmd) {
    std::string data = body;
    ssl_msg req{cmd, reinterpret_cast<unsigned char *>(&data[0]), static_cast<int32_t>(data.size()),
                0};
    // 64 spare bytes leave space beyond the echo, so the body's length must come from buf_len and
    // not from the size of the room.
    std::string room(body.size() + 64, '\x55');
    // buf_len holds the room's size going in and the reply's length coming out. cmd starts with a
    // marker that the echo test expects to find untouched.
    ssl_msg rsp{0xC0FFEEu, reinterpret_cast<unsigned char *>(&room[0]),
                static_cast<int32_t>(room.size()), 0};
    const std::string key = env_text("SEALWIRE_SERVER_KEY");
    Reply r;
    r.result = ssl_tcp_send_msg("127.0.0.1", port, &req, &rsp, key.c_str(), tls, encrypt_type, 10000);
    r.body = r.result == SSL_TCP_OK ? room.substr(0, static_cast<size_t>(rsp.buf_len)) : "";
    r.cmd = rsp.cmd;
    r.extra = rsp.extra;
    return r;
}

}  // namespace

TEST_F(Exchange, EchoOverPlainAesTlsAndTlsWithAes) {
    struct Case {
        const char *what;
        bool tls;
        int encrypt_type;
        size_t size;
    } cases[] = {
        {"plain", false, SSL_BODY_PLAIN, 100},        {"AES", false, SSL_BODY_AES, 1000},
        {"TLS", true, SSL_BODY_PLAIN, 333},           {"TLS with AES", true, SSL_BODY_AES, 4097},
        {"large plain", false, SSL_BODY_PLAIN, 300000}, {"large TLS with AES", true, SSL_BODY_AES, 300000},
    };
    const uint32_t reply_extra = static_cast<uint32_t>(env_int("SEALWIRE_REPLY_EXTRA"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string body = wintest::pattern_bytes(c.size, static_cast<unsigned>(c.size));
        const int port = env_int(c.tls ? "SEALWIRE_TLS_PORT" : "SEALWIRE_PLAIN_PORT");
        Reply r = send(port, c.tls, c.encrypt_type, body, 0x7000u + static_cast<uint32_t>(c.size));
        ASSERT_EQ(SSL_TCP_OK, r.result);
        EXPECT_EQ(body.size(), r.body.size());
        // Compared as a bool to keep up to 300000 bytes out of the failure message.
        EXPECT_TRUE(body == r.body) << "the echo differs";
        EXPECT_EQ(0xC0FFEEu, r.cmd) << "the reply's cmd is never written";
        // The server's reply extra goes out as len - extra (of the encoded body).
        const size_t wire_len = c.encrypt_type == SSL_BODY_AES ? (c.size / 16 + 1) * 16 : c.size;
        // AES padding adds 1 to 16 bytes: 1000 becomes 1008, and 300000, already a multiple of 16,
        // becomes 300016. The subtraction is unsigned and wraps if reply_extra is the larger.
        EXPECT_EQ(static_cast<uint32_t>(wire_len) - reply_extra, r.extra);
    }
}

TEST_F(Exchange, RefusedConnectCarriesWinsocksError) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 in the zeroed address lets the system choose a free port; getsockname then reads
    // which.
    ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a));
    int len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    closesocket(s);  // the port is free again: nothing listens there
    wintest::DebugLogCapture log;
    Reply r = send(ntohs(a.sin_port), false, SSL_BODY_PLAIN, "hello", 1);
    EXPECT_EQ(SSL_TCP_ERR_CONNECT, r.result);
    int code = -1, ssl_err = -1, sys_err = -1;
    ASSERT_EQ(0, ssl_get_detail_error(&code, &ssl_err, &sys_err));
    EXPECT_EQ(SSL_DETAIL_CONNECT, code);
    EXPECT_EQ(WSAECONNREFUSED, sys_err);
    const std::string expected = "connect server or dev failed. ip:127.0.0.1 port:" +
                                 std::to_string(ntohs(a.sin_port)) + " errid:10061";
    EXPECT_TRUE(wintest::has_message(log.lines(), expected)) << log.text();
}

namespace {

// Written by the thread alone and read by the test after the wait has succeeded, so it needs no
// lock.
struct SmallStackRun {
    Reply replies[3];
};

DWORD WINAPI small_stack_exchanges(void *arg) {
    SmallStackRun &r = *static_cast<SmallStackRun *>(arg);
    const int plain = env_int("SEALWIRE_PLAIN_PORT"), tls = env_int("SEALWIRE_TLS_PORT");
    r.replies[0] = send(plain, false, SSL_BODY_PLAIN, "small stack", 1);
    r.replies[1] = send(plain, false, SSL_BODY_AES, "small stack", 2);
    r.replies[2] = send(tls, true, SSL_BODY_AES, "small stack", 3);
    return 0;
}

}  // namespace

// Windows programs may give threads small stacks: the exchange keeps its
// 100 KB receive buffer off the caller's stack.
TEST_F(Exchange, PlainAesAndTlsFromAThreadWithA64KiBStack) {
    SmallStackRun run{};
    // The flag makes 64 KiB the reserved size, the limit the stack can grow to. Without it the
    // number would be only the initial commit, and the thread could grow into the program's
    // default reservation.
    HANDLE thread = CreateThread(nullptr, 64 * 1024, small_stack_exchanges, &run,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    ASSERT_NE(nullptr, thread);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 60000));
    DWORD exit_code = 1;
    GetExitCodeThread(thread, &exit_code);
    CloseHandle(thread);
    EXPECT_EQ(0u, exit_code);
    for (const Reply &r : run.replies) {
        EXPECT_EQ(SSL_TCP_OK, r.result);
        EXPECT_EQ("small stack", r.body);
    }
}

// A plain device on ::1 in this process: reads one request, echoes it.
void echo_one(SOCKET listener) {
    SOCKET s = accept(listener, nullptr, nullptr);
    if (s == INVALID_SOCKET) return;
    // Bounds each recv to 5 seconds, so a client that stalls cannot hold up device.join() for
    // ever.
    DWORD ms = 5000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&ms), sizeof ms);
    std::string got;
    char buf[512];
    for (int i = 0; i < 100; ++i) {
        // The body length is a big-endian number in bytes 24 to 27, and the whole request is 64 +
        // len bytes. For "over ipv6" it is 9, so reading stops at 73 bytes.
        if (got.size() >= 32) {
            const auto *p = reinterpret_cast<const unsigned char *>(got.data()) + 24;
            const size_t len = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
            if (got.size() >= 64 + len) break;
        }
        const int n = recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    // Four arguments select Winsock's send, not the five-argument helper above.
    send(s, got.data(), static_cast<int>(got.size()), 0);
    char one;
    recv(s, &one, 1, 0);  // until the client closes
    closesocket(s);
}

// IPv6 literals reach a device on ::1, also with a numeric scope.
TEST_F(Exchange, PlainExchangeOverIPv6) {
    SOCKET listener = socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(INVALID_SOCKET, listener);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    int alen = sizeof a;
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr *>(&a), alen));
    // Listening starts before the first client connects, so a connection waits in the queue even
    // if the thread has not reached accept yet.
    ASSERT_EQ(0, listen(listener, 2));
    getsockname(listener, reinterpret_cast<sockaddr *>(&a), &alen);
    const int port = ntohs(a.sin6_port);
    for (const char *ip : {"::1", "0:0:0:0:0:0:0:1", "::1%1"}) {
        SCOPED_TRACE(ip);
        std::thread device([listener] { echo_one(listener); });
        std::string data = "over ipv6";
        ssl_msg req{5, reinterpret_cast<unsigned char *>(&data[0]), 9, 0};
        unsigned char room[64];
        ssl_msg rsp{0, room, sizeof room, 0};
        EXPECT_EQ(SSL_TCP_OK, ssl_tcp_send_msg(ip, port, &req, &rsp, nullptr, false, 0, 5000));
        EXPECT_EQ("over ipv6", std::string(reinterpret_cast<char *>(room), static_cast<size_t>(rsp.buf_len)));
        // Each device serves one connection; joining it here keeps two from accepting at once, and
        // a std::thread destroyed unjoined would end the process.
        device.join();
    }
    closesocket(listener);
}

// Only dotted IPv4 and IPv6 literals, an IPv6 scope by number only: the
// rest is refused before any socket.
TEST_F(Exchange, AddressesThatDoNotParseAreRefused) {
    // A port where a server does listen, so a refusal can only come from the address.
    const int port = env_int("SEALWIRE_PLAIN_PORT");
    // 127.1 is a short form some parsers accept; ::1%0 differs from the accepted ::1%1 only in its
    // zero scope.
    for (const char *ip : {"10.0.0.300", "localhost", "127.1", "127.0.0.1.1", "fe80::g", "[::1]",
                           "::1%", "::1%0", "::1%lo"}) {
        SCOPED_TRACE(ip);
        std::string data = "hello";
        ssl_msg req{1, reinterpret_cast<unsigned char *>(&data[0]), 5, 0};
        unsigned char room[64];
        ssl_msg rsp{0, room, sizeof room, 0};
        wintest::DebugLogCapture log;
        EXPECT_EQ(SSL_TCP_ERR_PARAM, ssl_tcp_send_msg(ip, port, &req, &rsp, nullptr, false, 0, 2000));
        EXPECT_TRUE(wintest::has_message(log.lines(), "ssl_tcp_send_msg parameter error")) << log.text();
        int code = -1, ssl_err = -1, sys_err = -1;
        ASSERT_EQ(0, ssl_get_detail_error(&code, &ssl_err, &sys_err));
        EXPECT_EQ(SSL_DETAIL_ARGUMENT, code);
    }
    // Cut to 16 bits this would be the live port again (for 8080, 73616 becomes 8080), so the test
    // passes only if the full number is checked.
    EXPECT_EQ(SSL_TCP_ERR_PARAM, send(65536 + port, false, SSL_BODY_PLAIN, "hello", 1).result);
}
