// ssl_tcp_send_msg against device servers that misbehave: each case checks
// the result code, the detail code, that the reply record is untouched, how
// long the call took against a bound made from its time-out, and that no
// descriptor is left behind. SIGPIPE keeps its default action here, so a
// write to a closed peer that raised it would end the test program.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "fault_server.h"
#include "sealwire.h"
#include "test_support.h"

using namespace testsupport;

namespace {

constexpr const char *kKey = "0123456789abcdef";
constexpr int kSlackMs = 1000;  // scheduling and loopback round trips

struct Case {
    const char *name;
    Fault fault;
    bool tls;
    int timeout_ms;
    int request_len;
    int code;       // public result
    int detail;     // detail error code afterwards
    int bound_ms;   // what the time-out allows, before slack
};

// Time-outs are short so the table runs fast; each bound is written out
// from the waits the call may make (connect, handshake, send waits, the
// head wait and the waits for the rest).
const Case kCases[] = {
    // Each wait sees a byte within 50 ms, so none times out: the call ends
    // when the peer falls silent, one time-out after the last byte.
    {"TrickleThenStall", Fault::kTrickleThenStall, false, 300, 10, SSL_TCP_ERR_TIMEOUT,
     SSL_DETAIL_WAIT, 1000 + 300},
    {"ResetInTheBody", Fault::kResetInBody, false, 300, 1000, SSL_TCP_ERR_TIMEOUT,
     SSL_DETAIL_RECV, 100 + 300},
    {"HeadOf1MiBThenClose", Fault::kHugeHeadThenClose, false, 300, 10, SSL_TCP_ERR_TIMEOUT,
     SSL_DETAIL_RECV, 50 + 300},
    {"TlsCloseAlertInTheBody", Fault::kTlsAlertInReply, true, 300, 1000, SSL_TCP_ERR_TIMEOUT,
     SSL_DETAIL_TLS_READ, 100 + 300},
    // Connect, then a handshake bounded by the time-out.
    {"TlsHandshakeNeverAnswered", Fault::kTlsStallHandshake, true, 400, 10, SSL_TCP_ERR_CONNECT,
     SSL_DETAIL_HANDSHAKE, 400 + 400},
    // 1 MiB against full buffers: the first send wait that sees no room ends it.
    {"PeerReadsNothing1MiB", Fault::kReadNothing, false, 300, 1 << 20, SSL_TCP_ERR_SEND,
     SSL_DETAIL_WAIT, 300},
    {"TlsPeerReadsNothing1MiB", Fault::kReadNothing, true, 300, 1 << 20, SSL_TCP_ERR_SEND,
     SSL_DETAIL_WAIT, 300},
    {"PeerClosesWhileClientWrites", Fault::kCloseWhileWriting, false, 300, 1 << 20,
     SSL_TCP_ERR_SEND, SSL_DETAIL_SEND, 300},
    {"TlsPeerClosesWhileClientWrites", Fault::kCloseWhileWriting, true, 300, 1 << 20,
     SSL_TCP_ERR_SEND, SSL_DETAIL_TLS_WRITE, 300},
};

class Faults : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() {
        ssl_init();
        dir_ = new TempDir;
        cert_ = dir_->file("server-cert.pem");
        cert_key_ = dir_->file("server-key.pem");
        cert_ok_ = make_test_certificate(cert_, cert_key_);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
        ssl_uninit();
    }
    static TempDir *dir_;
    static std::string cert_, cert_key_;
    static bool cert_ok_;
};
TempDir *Faults::dir_ = nullptr;
std::string Faults::cert_, Faults::cert_key_;
bool Faults::cert_ok_ = false;

long long elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - since)
        .count();
}

}  // namespace

TEST_P(Faults, EndsWithItsCodeInTimeAndLeavesTheReplyUntouched) {
    const Case &c = GetParam();
    ASSERT_TRUE(cert_ok_);
    struct sigaction pipe_action {};
    ASSERT_EQ(0, sigaction(SIGPIPE, nullptr, &pipe_action));
    ASSERT_EQ(SIG_DFL, pipe_action.sa_handler) << "the SIGPIPE check needs the default action";

    const int fds_before = open_fd_count();
    {
        FaultServerOptions o;
        o.fault = c.fault;
        o.tls = c.tls;
        o.cert_file = cert_;
        o.key_file = cert_key_;
        FaultServer server(o);
        ASSERT_TRUE(server.ok());

        std::string body = pattern_bytes(static_cast<size_t>(c.request_len), 9);
        ssl_msg req{3, reinterpret_cast<unsigned char *>(&body[0]), c.request_len, 0};
        std::vector<unsigned char> room(4096, 0x5A);
        ssl_msg rsp{0x77, room.data(), static_cast<int32_t>(room.size()), 0x88};
        SetLastDetailError(-1, -1, -1);

        LogCapture log;
        const auto start = std::chrono::steady_clock::now();
        const int r = ssl_tcp_send_msg("127.0.0.1", server.port(), &req, &rsp, kKey, c.tls,
                                       SSL_BODY_PLAIN, c.timeout_ms);
        const long long took = elapsed_ms(start);
        log.stop();

        EXPECT_EQ(c.code, r);
        int code = 0, ssl_err = 0, sys_err = 0;
        ASSERT_EQ(0, ssl_get_detail_error(&code, &ssl_err, &sys_err));
        EXPECT_EQ(c.detail, code) << "ssl " << ssl_err << " system " << sys_err;
        EXPECT_LE(took, c.bound_ms + kSlackMs);
        EXPECT_EQ(0x77u, rsp.cmd);
        EXPECT_EQ(0x88u, rsp.extra);
        EXPECT_EQ(4096, rsp.buf_len);
        EXPECT_EQ(std::vector<unsigned char>(4096, 0x5A), room);
        EXPECT_EQ(1, server.connections());
    }
    EXPECT_EQ(fds_before, open_fd_count());
}

INSTANTIATE_TEST_SUITE_P(Device, Faults, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return i.param.name; });

// A reply that comes one byte every 50 ms still arrives whole: every wait
// sees data, so the call takes as long as the bytes do, and no longer.
TEST(SlowDevice, ReplyOneByteEvery50msArrivesWhole) {
    ssl_init();
    const int fds_before = open_fd_count();
    {
        FaultServerOptions o;
        o.fault = Fault::kTrickle;
        FaultServer server(o);
        ASSERT_TRUE(server.ok());
        std::string body = "trickle";  // 7 bytes: 71 in the reply
        ssl_msg req{3, reinterpret_cast<unsigned char *>(&body[0]), 7, 0};
        unsigned char room[64] = {0};
        ssl_msg rsp{0, room, sizeof room, 0};
        LogCapture log;
        const auto start = std::chrono::steady_clock::now();
        const int r = ssl_tcp_send_msg("127.0.0.1", server.port(), &req, &rsp, kKey, false,
                                       SSL_BODY_PLAIN, 200);
        const long long took = elapsed_ms(start);
        log.stop();
        EXPECT_EQ(SSL_TCP_OK, r);
        ASSERT_EQ(7, rsp.buf_len);
        EXPECT_EQ(0, std::memcmp(room, "trickle", 7));
        EXPECT_EQ(6u, rsp.extra);  // the echo server answers len - 1
        EXPECT_GE(took, 70 * 50);
        EXPECT_LE(took, 71 * 50 + 200 + kSlackMs);
    }
    EXPECT_EQ(fds_before, open_fd_count());
    ssl_uninit();
}
