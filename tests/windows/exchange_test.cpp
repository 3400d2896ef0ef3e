// ssl_tcp_send_msg from Windows against the Linux reference device server
// (`sealwire serve`, started by the driver on 127.0.0.1): plain, AES, TLS
// and TLS with AES, a body large enough to need many sends and receives,
// and a refused connection with Winsock's error number.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "sealwire.h"
#include "win_support.h"

namespace {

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

struct Reply {
    int result;
    std::string body;
    uint32_t cmd, extra;
};

Reply send(int port, bool tls, int encrypt_type, const std::string &body, uint32_t cmd) {
    std::string data = body;
    ssl_msg req{cmd, reinterpret_cast<unsigned char *>(&data[0]), static_cast<int32_t>(data.size()),
                0};
    std::string room(body.size() + 64, '\x55');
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
        EXPECT_TRUE(body == r.body) << "the echo differs";
        EXPECT_EQ(0xC0FFEEu, r.cmd) << "the reply's cmd is never written";
        // The server's reply extra goes out as len - extra (of the encoded body).
        const size_t wire_len = c.encrypt_type == SSL_BODY_AES ? (c.size / 16 + 1) * 16 : c.size;
        EXPECT_EQ(static_cast<uint32_t>(wire_len) - reply_extra, r.extra);
    }
}

TEST_F(Exchange, RefusedConnectCarriesWinsocksError) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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

// Only dotted IPv4 literals: the rest is refused before any socket.
TEST_F(Exchange, AddressesThatDoNotParseAreRefused) {
    const int port = env_int("SEALWIRE_PLAIN_PORT");
    for (const char *ip : {"10.0.0.300", "localhost", "::1", "127.1", "127.0.0.1.1"}) {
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
    EXPECT_EQ(SSL_TCP_ERR_PARAM, send(65536 + port, false, SSL_BODY_PLAIN, "hello", 1).result);
}
