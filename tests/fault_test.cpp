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
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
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
// Scheduling and loopback round trips on a loaded machine under sanitizers:
// the bounds catch a hang, never a slow run.
constexpr int kSlackMs = 3000;
constexpr int kAny = -1;        // code: closed or send; sys: 0, reset or broken pipe
constexpr int kUnchecked = -2;  // any value but the one set before the call
constexpr int kNoneOrReset = -3;  // sys: 0 or a reset
constexpr int kSentinel = -77;  // the detail set before each call

// One failure: the device, the call, and what the call must leave. Rows
// name what they set; what a row leaves out is the default below.
struct Case {
    Case(const char *n, DeviceServer::Options d) : name(n), device(std::move(d)) {}
    Case &over_tls() { tls = true; return *this; }
    // A plain device for a TLS client (no certificate for the device).
    Case &against_plain_device() { plain_device = true; return *this; }
    Case &timeout(int ms) { timeout_ms = ms; return *this; }
    Case &request(int len) { request_len = len; return *this; }
    Case &room(int len) { room_len = len; return *this; }
    Case &result(int c) { code = c; return *this; }
    Case &logs(const char *l) { line = l; return *this; }
    Case &detail(int c) { detail_code = c; return *this; }
    Case &system(int e) { sys = e; return *this; }
    Case &tls_error(int e) { ssl = e; return *this; }
    Case &bound(int ms) { bound_ms = ms; return *this; }
    Case &at_least(int ms) { min_ms = ms; return *this; }

    const char *name;
    DeviceServer::Options device;
    bool tls = false;
    bool plain_device = false;
    int timeout_ms = 300;
    int request_len = 10;
    int room_len = 256;
    int code = kAny;           // public result, or kAny
    const char *line = nullptr;  // a message the log holds; nullptr: no particular line
    int detail_code = kAny;    // detail code, or kAny (unchecked)
    int sys = 0;               // system error of the detail, or kAny / kNoneOrReset / kUnchecked
    int ssl = 0;               // TLS error of the detail, or kUnchecked
    int bound_ms = 2000;       // what the time-out allows, before slack
    int min_ms = 0;            // the wait that must run out first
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
    Case("NothingAnswered", in_mode(Mode::Silent))
        .result(SSL_TCP_ERR_TIMEOUT).logs("RecvWithTimeOut---select timeout!")
        .detail(SSL_DETAIL_WAIT).system(ETIMEDOUT),
    Case("CloseAfterReading", in_mode(Mode::CloseAfterRead))
        .result(SSL_TCP_ERR_CLOSED).logs("RecvWithTimeOut--- The remote connection is disconnected.")
        .detail(SSL_DETAIL_RECV),
    // The close races the request: send or receive, reset or not.
    Case("CloseBeforeReading", in_mode(Mode::CloseOnAccept)).result(kAny).detail(kAny).system(kAny),
    Case("BadMagic", replying(bad_magic))
        .result(SSL_TCP_ERR_HEAD).logs("Rsp Head flg:0X9EBAACE8(not is 0X9EBAACE9) or len:10 > 1M")
        .detail(SSL_DETAIL_HEAD),
    Case("Len1048577", replying(head_too_long))
        .result(SSL_TCP_ERR_HEAD)
        .logs("Rsp Head flg:0X9EBAACE9(not is 0X9EBAACE9) or len:1048577 > 1M")
        .detail(SSL_DETAIL_HEAD),
    Case("HeadAndNoBody", replying(head_of_ten))
        .result(SSL_TCP_ERR_TIMEOUT).detail(SSL_DETAIL_WAIT).system(ETIMEDOUT),
    Case("Len0", replying(empty_body))
        .result(SSL_TCP_ERR_DECODE).logs("DecryptMsg parameter error len:0")
        .detail(SSL_DETAIL_DECODE),
    Case("EncryptedWithAnotherKey", replying(other_key))
        .result(SSL_TCP_ERR_DECODE).logs("DecryptMsg failed.").detail(SSL_DETAIL_DECODE),
    Case("LongerThanTheRoom", replying(longer_than_256))
        .result(SSL_TCP_ERR_ROOM).logs("MSG buffer is not enough").detail(SSL_DETAIL_ROOM),
    // Over TLS: a close alert is no system failure, a silent device is a
    // time-out, a closed handshake at most a reset; never the connect's EINPROGRESS.
    Case("TlsCloseAlertBeforeTheHead", in_mode(Mode::CloseAfterRead)).over_tls().timeout(1000)
        .result(SSL_TCP_ERR_CLOSED).logs("RecvWithTimeOut--- The remote connection is disconnected.")
        .detail(SSL_DETAIL_TLS_READ).tls_error(kUnchecked),
    Case("TlsDeviceSaysNothing", in_mode(Mode::Silent)).over_tls().timeout(1000)
        .result(SSL_TCP_ERR_TIMEOUT).logs("RecvWithTimeOut---select timeout!")
        .detail(SSL_DETAIL_WAIT).system(ETIMEDOUT).tls_error(kUnchecked),
    Case("TlsClientAndNotATlsDevice", in_mode(Mode::CloseOnAccept)).over_tls()
        .against_plain_device().timeout(1000)
        .result(SSL_TCP_ERR_CONNECT).logs("ssl_connect failed.")
        .detail(SSL_DETAIL_HANDSHAKE).system(kNoneOrReset).tls_error(kUnchecked),
    // Each wait sees a byte within 50 ms, so none times out: the call ends
    // when the peer falls silent, one time-out after the last byte.
    Case("TrickleThenStall", answering(huge_head_then_bytes, Ending::WaitForClose, 1, 50, 32))
        .room(4096).result(SSL_TCP_ERR_TIMEOUT).detail(SSL_DETAIL_WAIT)
        .system(kUnchecked).tls_error(kUnchecked).bound(1000 + 300),
    Case("ResetInTheBody", answering(half_echo, Ending::Reset)).request(1000).room(4096)
        .result(SSL_TCP_ERR_TIMEOUT).detail(SSL_DETAIL_RECV)
        .system(kUnchecked).tls_error(kUnchecked).bound(100 + 300),
    Case("HeadOf1MiBThenClose", answering(huge_head, Ending::ShutdownWrite)).room(4096)
        .result(SSL_TCP_ERR_TIMEOUT).detail(SSL_DETAIL_RECV)
        .system(kUnchecked).tls_error(kUnchecked).bound(50 + 300),
    Case("TlsCloseAlertInTheBody", answering(half_echo, Ending::CloseAlert)).over_tls()
        .request(1000).room(4096).result(SSL_TCP_ERR_TIMEOUT).detail(SSL_DETAIL_TLS_READ)
        .system(kUnchecked).tls_error(kUnchecked).bound(100 + 300),
    // Connect, then a handshake bounded by the time-out: a plain device
    // that reads nothing never answers the client's hello.
    Case("TlsHandshakeNeverAnswered", in_mode(Mode::NoRead)).over_tls().against_plain_device()
        .timeout(400).room(4096).result(SSL_TCP_ERR_CONNECT).detail(SSL_DETAIL_HANDSHAKE)
        .system(kUnchecked).tls_error(kUnchecked).bound(400 + 400),
    // 1 MiB against full buffers: the first send wait that sees no room ends
    // it, after its whole time-out. No send raises SIGPIPE.
    Case("PeerReadsNothing1MiB", in_mode(Mode::NoRead, 4096)).request(1 << 20).room(4096)
        .result(SSL_TCP_ERR_SEND).detail(SSL_DETAIL_WAIT)
        .system(kUnchecked).tls_error(kUnchecked).bound(300).at_least(290),
    Case("TlsPeerReadsNothing1MiB", in_mode(Mode::NoRead, 4096)).over_tls().request(1 << 20)
        .room(4096).result(SSL_TCP_ERR_SEND).detail(SSL_DETAIL_WAIT)
        .system(kUnchecked).tls_error(kUnchecked).bound(300).at_least(290),
    Case("PeerClosesAtOnce16MiB", in_mode(Mode::CloseOnAccept, 4096)).timeout(200)
        .request(16 << 20).result(SSL_TCP_ERR_SEND).detail(SSL_DETAIL_SEND)
        .system(kUnchecked).tls_error(kUnchecked),
    Case("TlsPeerClosesAtOnce16MiB", in_mode(Mode::CloseOnAccept, 4096)).over_tls().timeout(200)
        .request(16 << 20).result(SSL_TCP_ERR_SEND).detail(SSL_DETAIL_TLS_WRITE)
        .system(kUnchecked).tls_error(kUnchecked),
    Case("PeerClosesWhileClientWrites", in_mode(Mode::CloseInRequest)).request(1 << 20)
        .room(4096).result(SSL_TCP_ERR_SEND).detail(SSL_DETAIL_SEND)
        .system(kUnchecked).tls_error(kUnchecked).bound(300),
    Case("TlsPeerClosesWhileClientWrites", in_mode(Mode::CloseInRequest)).over_tls()
        .request(1 << 20).room(4096).result(SSL_TCP_ERR_SEND).detail(SSL_DETAIL_TLS_WRITE)
        .system(kUnchecked).tls_error(kUnchecked).bound(300),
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
        Reply rsp(c.room_len);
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
        if (c.detail_code != kAny) {
            EXPECT_EQ(c.detail_code, code) << "ssl " << ssl_err << " system " << sys_err;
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
        std::printf("%s: %lld ms (time-out %d ms, bound %d ms)\n", c.name, took, c.timeout_ms,
                    c.bound_ms + kSlackMs);
        EXPECT_GE(took, c.min_ms);
        EXPECT_LE(took, c.bound_ms + kSlackMs);
        EXPECT_TRUE(rsp.untouched(c.room_len));
        server.stop();
        EXPECT_EQ(1, server.accepted());
    }
    EXPECT_EQ(fds_before, open_fd_count());
}

INSTANTIATE_TEST_SUITE_P(Device, Faults, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return i.param.name; });

// A reply that comes one byte every 50 ms: every wait sees data, but once the
// head is in, the body must keep the least rate (SEALWIRE_MIN_RATE, 1024
// bytes/s by default) over windows of the time-out, so a trickle no longer
// holds the call for as long as the device likes: it ends with -6 about one
// window after the head (32 bytes, 1.6 s).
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
        EXPECT_EQ(SSL_TCP_ERR_TIMEOUT, r);
        EXPECT_EQ(64, rsp.buf_len);  // untouched
        EXPECT_NE(std::string::npos, log.text().find("less than SEALWIRE_MIN_RATE 1024 bytes/s"))
            << log.text();
        std::printf("71 bytes 50 ms apart: %lld ms\n", took);
        EXPECT_GE(took, 31 * 50 + 200);
        EXPECT_LE(took, 2 * 32 * 50 + 2 * 200 + kSlackMs);
    }
    EXPECT_EQ(fds_before, open_fd_count());
    ssl_uninit();
}
