// ssl_tcp_send_msg against device servers that fail an exchange in every way
// one can: each case checks the public result, a line the log must hold, the
// detail error the call leaves (always one of this call: the one set before
// it never survives), that the reply record is untouched, how long the call
// took against a bound made from its time-out, that the device saw one
// connection and that no descriptor is left behind. SIGPIPE keeps its
// default action here, so a write to a closed peer that raised it would end
// the test program.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "device_server.h"
#include "reply_record.h"
#include "sealwire.h"
#include "test_support.h"

using namespace testsupport;
using Mode = DeviceServer::Mode;
using Ending = DeviceServer::Ending;

namespace {

constexpr const char *kKey = "0123456789abcdef";
constexpr int kSlackMs = 1000;  // scheduling and loopback round trips
constexpr int kAny = -1;        // code: closed or send; sys: 0, reset or broken pipe
constexpr int kUnchecked = -2;  // any value but the one set before the call
constexpr int kNoneOrReset = -3;  // sys: 0 or a reset
constexpr int kSentinel = -77;  // the detail set before each call

struct Case {
    const char *name;
    DeviceServer::Options device;
    bool tls;
    int timeout_ms;
    int request_len;
    int room;
    int code;          // public result, or kAny
    const char *line;  // a message the log holds; nullptr: no particular line
    int detail;        // detail code, or kAny (unchecked)
    int sys, ssl;      // system and TLS error of the detail, or kAny / kUnchecked
    int bound_ms;      // what the time-out allows, before slack
    bool plain_device = false;  // a plain device for a TLS client
    int min_ms = 0;             // the wait that must run out first
};
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

DeviceServer::Options answering(std::string (*answer)(const DeviceRequest &), Ending ending,
                                int piece = 0, int piece_gap_ms = 0, int whole_first = 0) {
    DeviceServer::Options o;
    o.mode = Mode::Reply;
    o.responder = answer;
    o.ending = ending;
    o.piece = piece;
    o.piece_gap_ms = piece_gap_ms;
    o.whole_first = whole_first;
    return o;
}
DeviceServer::Options in_mode(Mode m, int recv_buf = 0) {
    DeviceServer::Options o;
    o.mode = m;
    o.recv_buf = recv_buf;
    return o;
}
DeviceServer::Options replying(std::string (*answer)(const DeviceRequest &)) {
    return answering(answer, Ending::WaitForClose);
}

PacketHead head_of(uint32_t len) {
    PacketHead h;
    h.len = len;
    return h;
}
// A head announcing 1 MiB, then a byte every 50 ms for a second.
std::string huge_head_then_bytes(const DeviceRequest &) {
    return encode_head(head_of(1048576)) + std::string(20, 'x');
}
std::string huge_head(const DeviceRequest &) { return encode_head(head_of(1048576)); }
// The echo reply's head and half its body.
std::string half_echo(const DeviceRequest &r) { return echo_reply(r).substr(0, 32 + r.head.len / 2); }
std::string bad_magic(const DeviceRequest &) {
    PacketHead h;
    h.flg = 0x9EBAACE8u;
    return make_packet(h, "0123456789");
}
std::string head_too_long(const DeviceRequest &) { return encode_head(head_of(1048577)); }
std::string head_of_ten(const DeviceRequest &) { return encode_head(head_of(10)); }
std::string empty_body(const DeviceRequest &) { return make_packet(PacketHead{}, ""); }
std::string other_key(const DeviceRequest &) {
    PacketHead h;
    h.encrypted = 0xFFFFFFFFu;
    return make_packet(h, std::string(16, 'w'));
}
std::string longer_than_256(const DeviceRequest &) {
    return make_packet(PacketHead{}, std::string(257, 'r'));
}

// Time-outs are short so the table runs fast; each bound is written out
// from the waits the call may make (connect, handshake, send waits, the
// head wait and the waits for the rest); 2000 where only a hang matters.
const std::vector<Case> kCases = {
    {"NothingAnswered", in_mode(Mode::Silent), false, 300, 10, 256, SSL_TCP_ERR_TIMEOUT,
     "RecvWithTimeOut---select timeout!", SSL_DETAIL_WAIT, ETIMEDOUT, 0, 2000},
    {"CloseAfterReading", in_mode(Mode::CloseAfterRead), false, 300, 10, 256, SSL_TCP_ERR_CLOSED,
     "RecvWithTimeOut--- The remote connection is disconnected.", SSL_DETAIL_RECV, 0, 0, 2000},
    // The close races the request: send or receive, reset or not.
    {"CloseBeforeReading", in_mode(Mode::CloseOnAccept), false, 300, 10, 256, kAny, nullptr,
     kAny, kAny, 0, 2000},
    {"BadMagic", replying(bad_magic), false, 300, 10, 256, SSL_TCP_ERR_HEAD,
     "Rsp Head flg:0X9EBAACE8(not is 0X9EBAACE9) or len:10 > 1M", SSL_DETAIL_HEAD, 0, 0, 2000},
    {"Len1048577", replying(head_too_long), false, 300, 10, 256, SSL_TCP_ERR_HEAD,
     "Rsp Head flg:0X9EBAACE9(not is 0X9EBAACE9) or len:1048577 > 1M", SSL_DETAIL_HEAD, 0, 0,
     2000},
    {"HeadAndNoBody", replying(head_of_ten), false, 300, 10, 256, SSL_TCP_ERR_TIMEOUT, nullptr,
     SSL_DETAIL_WAIT, ETIMEDOUT, 0, 2000},
    {"Len0", replying(empty_body), false, 300, 10, 256, SSL_TCP_ERR_DECODE,
     "DecryptMsg parameter error len:0", SSL_DETAIL_DECODE, 0, 0, 2000},
    {"EncryptedWithAnotherKey", replying(other_key), false, 300, 10, 256, SSL_TCP_ERR_DECODE,
     "DecryptMsg failed.", SSL_DETAIL_DECODE, 0, 0, 2000},
    {"LongerThanTheRoom", replying(longer_than_256), false, 300, 10, 256, SSL_TCP_ERR_ROOM,
     "MSG buffer is not enough", SSL_DETAIL_ROOM, 0, 0, 2000},
    // Over TLS: a close alert is no system failure, a silent device is a
    // time-out, a closed handshake at most a reset; never the connect's EINPROGRESS.
    {"TlsCloseAlertBeforeTheHead", in_mode(Mode::CloseAfterRead), true, 1000, 10, 256,
     SSL_TCP_ERR_CLOSED, "RecvWithTimeOut--- The remote connection is disconnected.",
     SSL_DETAIL_TLS_READ, 0, kUnchecked, 2000},
    {"TlsDeviceSaysNothing", in_mode(Mode::Silent), true, 1000, 10, 256, SSL_TCP_ERR_TIMEOUT,
     "RecvWithTimeOut---select timeout!", SSL_DETAIL_WAIT, ETIMEDOUT, kUnchecked, 2000},
    {"TlsClientAndNotATlsDevice", in_mode(Mode::CloseOnAccept), true, 1000, 10, 256,
     SSL_TCP_ERR_CONNECT, "ssl_connect failed.", SSL_DETAIL_HANDSHAKE, kNoneOrReset, kUnchecked,
     2000, true},
    // Each wait sees a byte within 50 ms, so none times out: the call ends
    // when the peer falls silent, one time-out after the last byte.
    {"TrickleThenStall", answering(huge_head_then_bytes, Ending::WaitForClose, 1, 50, 32), false,
     300, 10, 4096, SSL_TCP_ERR_TIMEOUT, nullptr, SSL_DETAIL_WAIT, kUnchecked, kUnchecked,
     1000 + 300},
    {"ResetInTheBody", answering(half_echo, Ending::Reset), false, 300, 1000, 4096,
     SSL_TCP_ERR_TIMEOUT, nullptr, SSL_DETAIL_RECV, kUnchecked, kUnchecked, 100 + 300},
    {"HeadOf1MiBThenClose", answering(huge_head, Ending::ShutdownWrite), false, 300, 10, 4096,
     SSL_TCP_ERR_TIMEOUT, nullptr, SSL_DETAIL_RECV, kUnchecked, kUnchecked, 50 + 300},
    {"TlsCloseAlertInTheBody", answering(half_echo, Ending::CloseAlert), true, 300, 1000, 4096,
     SSL_TCP_ERR_TIMEOUT, nullptr, SSL_DETAIL_TLS_READ, kUnchecked, kUnchecked, 100 + 300},
    // Connect, then a handshake bounded by the time-out: a plain device
    // that reads nothing never answers the client's hello.
    {"TlsHandshakeNeverAnswered", in_mode(Mode::NoRead), true, 400, 10, 4096,
     SSL_TCP_ERR_CONNECT, nullptr, SSL_DETAIL_HANDSHAKE, kUnchecked, kUnchecked, 400 + 400, true},
    // 1 MiB against full buffers: the first send wait that sees no room ends
    // it, after its whole time-out. No send raises SIGPIPE.
    {"PeerReadsNothing1MiB", in_mode(Mode::NoRead, 4096), false, 300, 1 << 20, 4096,
     SSL_TCP_ERR_SEND, nullptr, SSL_DETAIL_WAIT, kUnchecked, kUnchecked, 300, false, 290},
    {"TlsPeerReadsNothing1MiB", in_mode(Mode::NoRead, 4096), true, 300, 1 << 20, 4096,
     SSL_TCP_ERR_SEND, nullptr, SSL_DETAIL_WAIT, kUnchecked, kUnchecked, 300, false, 290},
    {"PeerClosesAtOnce16MiB", in_mode(Mode::CloseOnAccept, 4096), false, 200, 16 << 20, 256,
     SSL_TCP_ERR_SEND, nullptr, SSL_DETAIL_SEND, kUnchecked, kUnchecked, 2000},
    {"TlsPeerClosesAtOnce16MiB", in_mode(Mode::CloseOnAccept, 4096), true, 200, 16 << 20, 256,
     SSL_TCP_ERR_SEND, nullptr, SSL_DETAIL_TLS_WRITE, kUnchecked, kUnchecked, 2000},
    {"PeerClosesWhileClientWrites", in_mode(Mode::CloseInRequest), false, 300, 1 << 20, 4096,
     SSL_TCP_ERR_SEND, nullptr, SSL_DETAIL_SEND, kUnchecked, kUnchecked, 300},
    {"TlsPeerClosesWhileClientWrites", in_mode(Mode::CloseInRequest), true, 300, 1 << 20, 4096,
     SSL_TCP_ERR_SEND, nullptr, SSL_DETAIL_TLS_WRITE, kUnchecked, kUnchecked, 300},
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
        DeviceServer::Options o = c.device;
        if (c.tls && !c.plain_device) {
            o.cert_file = cert_;
            o.key_file = cert_key_;
        }
        DeviceServer server(o);

        std::string body = pattern_bytes(static_cast<size_t>(c.request_len), 9);
        ssl_msg req{3, reinterpret_cast<unsigned char *>(&body[0]), c.request_len, 0};
        Reply rsp(c.room);
        SetLastDetailError(kSentinel, kSentinel, kSentinel);

        LogCapture log;
        const auto start = std::chrono::steady_clock::now();
        const int r = ssl_tcp_send_msg("127.0.0.1", server.port(), &req, &rsp.msg, kKey, c.tls,
                                       SSL_BODY_PLAIN, c.timeout_ms);
        const long long took = elapsed_ms(start);
        log.stop();

        if (c.code != kAny) {
            EXPECT_EQ(c.code, r);
        } else {
            EXPECT_TRUE(r == SSL_TCP_ERR_CLOSED || r == SSL_TCP_ERR_SEND) << r;
        }
        if (c.line != nullptr) {
            EXPECT_TRUE(has_message(log.lines(), c.line)) << log.text();
        }
        int code = 0, ssl_err = 0, sys_err = 0;
        ASSERT_EQ(0, ssl_get_detail_error(&code, &ssl_err, &sys_err));
        EXPECT_NE(kSentinel, code);
        EXPECT_NE(kSentinel, ssl_err);
        EXPECT_NE(kSentinel, sys_err);
        if (c.detail != kAny) {
            EXPECT_EQ(c.detail, code) << "ssl " << ssl_err << " system " << sys_err;
        }
        if (c.sys == kNoneOrReset) {
            EXPECT_TRUE(sys_err == 0 || sys_err == ECONNRESET) << sys_err;
        } else if (c.sys == kAny) {
            EXPECT_TRUE(sys_err == 0 || sys_err == ECONNRESET || sys_err == EPIPE) << sys_err;
        } else if (c.sys != kUnchecked) {
            EXPECT_EQ(c.sys, sys_err);
        }
        if (c.ssl != kUnchecked) {
            EXPECT_EQ(c.ssl, ssl_err);
        }
        EXPECT_GE(took, c.min_ms);
        EXPECT_LE(took, c.bound_ms + kSlackMs);
        EXPECT_TRUE(rsp.untouched(c.room));
        server.stop();
        EXPECT_EQ(1, server.accepted());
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
        DeviceServer::Options o = answering(
            [](const DeviceRequest &r) { return echo_reply(r); }, Ending::WaitForClose, 1, 50);
        o.hold_ms = 10000;
        DeviceServer server(o);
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
        EXPECT_EQ(6u, rsp.extra);  // the echo device answers len - 1
        EXPECT_GE(took, 70 * 50);
        EXPECT_LE(took, 71 * 50 + 200 + kSlackMs);
    }
    EXPECT_EQ(fds_before, open_fd_count());
    ssl_uninit();
}
