// The request/response exchange against a device server started by each
// test: every public result, what goes over the wire, and what the caller's
// reply record holds afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <net/if.h>
#include <unistd.h>

#include "device_server.h"
#include "loopback.h"
#include "msg_test_support.h"
#include "reply_record.h"
#include "sealwire.h"
#include "test_support.h"
#include "tls_conn.h"
#include "tls_support.h"

using testsupport::DeviceRequest;
using testsupport::DeviceServer;
using testsupport::LogCapture;
using testsupport::PacketHead;
using testsupport::Reply;
using Mode = DeviceServer::Mode;
using Clock = std::chrono::steady_clock;

namespace {

// In ReplyRoomIsReadOnEntry and other tests where the device answers at once it is not used up.
// Tests that need more time, such as those with a slow reply, a large body or a TLS handshake that
// must succeed, pass a longer value to send_msg.
constexpr int kTimeout = 300;  // ms, for every wait of a failing exchange
const char kKey[] = "0123456789abcdef";

// Measured on the steady clock, so a change of the system's time during a test cannot bend the
// time-out checks.
long long ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// A request that owns its body. msg.buf points into this object's own string, so a copied or moved
// Request would keep a pointer into the old one; the tests build it in place and pass it by
// reference. The constructor body runs after msg has been zeroed, so its values stay. An empty
// string still gives a valid pointer, with buf_len 0.
struct Request {
    explicit Request(std::string b, uint32_t cmd = 0x0102, uint32_t extra = 0) : body(std::move(b)) {
        msg.cmd = cmd;
        msg.buf = reinterpret_cast<unsigned char *>(&body[0]);
        msg.buf_len = static_cast<int>(body.size());
        msg.extra = extra;
    }
    std::string body;
    ssl_msg msg{};
};

// The outputs start at -100, so a call that reports success without writing the code shows up as a
// wrong value rather than as a plausible 0.
int detail_code() {
    int code = -100, ssl_err = -100, sys_err = -100;
    EXPECT_EQ(0, ssl_get_detail_error(&code, &ssl_err, &sys_err));
    return code;
}

// Encrypts with the library under test, so an expected body and the body on the wire can be
// compared byte for byte. That rests on the same key and text giving the same bytes each time. The
// result is copied by length, as it may hold zero bytes, and the copy is made before the library's
// buffer is released.
std::string aes_encrypt(const std::string &plain) {
    unsigned char *out = nullptr;
    int out_len = 0;
    EXPECT_GE(ssl_aes_encrypt(kKey, reinterpret_cast<const unsigned char *>(plain.data()),
                              static_cast<int>(plain.size()), &out, &out_len),
              0);
    std::string s(reinterpret_cast<char *>(out), static_cast<size_t>(out_len));
    ssl_free_buffer(out);
    return s;
}

// A proper reply: body "reply to " + request body, cmd + 1, extra 0x77.
std::string proper_reply(const DeviceRequest &req) {
    // The request's sequence number goes back unchanged, while cmd is raised by one so that a test
    // can tell a copied cmd from one left alone. The digest test, by contrast, sets len itself,
    // because it builds its packet with wire_packet.
    PacketHead h;
    h.seq = req.head.seq;
    h.cmd = req.head.cmd + 1;
    h.extra = 0x77;
    return testsupport::make_packet(h, "reply to " + req.body);
}

// Options come back by value, so a test can still set piece, hold_ms, ipv6 or the TLS files before
// it starts the server. What the responder captures by reference must outlive that server.
DeviceServer::Options answering(DeviceServer::Responder r) {
    DeviceServer::Options o;
    o.mode = Mode::Reply;
    o.responder = std::move(r);
    return o;
}

DeviceServer::Options in_mode(Mode m) {
    DeviceServer::Options o;
    o.mode = m;
    return o;
}

int send_msg(int port, const Request &req, Reply &rsp, const char *key = kKey, bool tls = false,
             int encrypt_type = 0, int timeout = kTimeout) {
    return ssl_tcp_send_msg("127.0.0.1", port, &req.msg, &rsp.msg, key, tls, encrypt_type, timeout);
}

class TcpSendMsg : public testsupport::StartedLibrary {
protected:
    // Plants a recognisable detail code before each test, so a code left by an earlier test cannot
    // satisfy a later check.
    void SetUp() override { SetLastDetailError(-77, 0, 0); }
};

}  // namespace

TEST_F(TcpSendMsg, PlainExchangeHandsOverTheReplyAndKeepsCmd) {
    DeviceServer server(answering(proper_reply));
    Request req("hello, dev", 0x0A0B0C0D, 4);
    Reply rsp;
    ASSERT_EQ(SSL_TCP_OK, send_msg(server.port(), req, rsp, nullptr));
    EXPECT_EQ("reply to hello, dev", rsp.body());
    EXPECT_EQ(0x77u, rsp.msg.extra);
    // The device answered with cmd 0x0A0B0C0E, one above the request's. Finding 0x1234 here, the
    // value the reply record started with, shows that the received cmd was not stored.
    EXPECT_EQ(0x1234u, rsp.msg.cmd) << "cmd is never written";
    // After a success buf_len is the body's length, here 9 + 10 = 19, so bytes[19] is the first
    // byte behind it. It still holds the 0xAA fill: no terminator is added, and callers must go by
    // buf_len.
    EXPECT_EQ('\xAA', rsp.bytes[static_cast<size_t>(rsp.msg.buf_len)]) << "nothing past the body";

    // The request as it went over the wire: 10-byte plain body, 74 bytes.
    auto got = server.requests();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(74u, got[0].raw.size());
    // Compared as raw bytes and not as decoded numbers, which pins the byte order of the first two
    // fields as well as their values.
    EXPECT_EQ(testsupport::from_hex("9ebaace901000000"), got[0].raw.substr(0, 8));
    EXPECT_EQ(0u, got[0].head.reserved);
    EXPECT_EQ(0x0A0B0C0Du, got[0].head.cmd);
    EXPECT_EQ(0u, got[0].head.encrypted);
    EXPECT_EQ(10u, got[0].head.len);
    EXPECT_EQ(6u, got[0].head.extra);
    EXPECT_EQ("hello, dev", got[0].body);
    EXPECT_EQ(testsupport::md5_hex("hello, dev"), got[0].digest);
}

TEST_F(TcpSendMsg, RepliesThatStillSucceed) {
    // The tail of the second case ends in the same four bytes that open a packet, so leftover data
    // that looks like the start of another reply must not disturb the first one.
    struct Case {
        const char *name;
        int piece;          // reply written in pieces of this size
        std::string tail;   // bytes after the reply
    } cases[] = {
        {"in 20-byte pieces", 20, ""},
        {"followed by extra bytes", 0, std::string(100, 'Z') + testsupport::from_hex("9ebaace9")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto opts = answering([&c](const DeviceRequest &r) { return proper_reply(r) + c.tail; });
        opts.piece = c.piece;
        // The body is 9 + 300 = 309 bytes and the packet 373, which makes 19 pieces of up to 20
        // bytes. With 20 ms between them the reply takes about 360 ms, more than kTimeout, and
        // that is why the call below passes 500.
        opts.piece_gap_ms = c.piece ? 20 : 0;
        DeviceServer server(opts);
        Request req(testsupport::pattern_bytes(300, 5));
        Reply rsp(400);
        ASSERT_EQ(SSL_TCP_OK, send_msg(server.port(), req, rsp, kKey, false, 0, 500));
        EXPECT_EQ("reply to " + req.body, rsp.body());
        EXPECT_EQ(0x77u, rsp.msg.extra);
    }
}

// The digest is never checked. With SEALWIRE_CHECK_REPLY_DIGEST=1 one that
// is not the body's MD5 is told in one INFO line (the received text shown
// with non-printing bytes as '?'); without it nothing is said. The reply is
// taken as it came either way.
TEST_F(TcpSendMsg, AReplyDigestThatIsNotTheBodysMd5IsToldAndTheReplyTaken) {
    const std::string body = "reply body";
    const std::string md5 = testsupport::md5_hex(body);
    const std::string note = "is not the MD5 of its body";
    // The middle case replaces the last digest character by 0, so it differs from the real MD5
    // only while that does not end in 0; keep this in mind when changing body. In the last case
    // both the zero bytes and the 0xff bytes must come out as question marks, 32 in all.
    struct Case {
        const char *name;
        std::string digest;
        std::string line;  // the INFO message, "" for none
    } cases[] = {
        {"the body's MD5", md5, ""},
        {"one character off", md5.substr(0, 31) + "0",
         "reply digest " + md5.substr(0, 31) + "0 " + note + " (" + md5 +
             "); the reply is taken as it came"},
        {"not text", std::string(16, '\0') + std::string(16, '\xff'),
         "reply digest " + std::string(32, '?') + " " + note + " (" + md5 +
             "); the reply is taken as it came"},
    };
    // The setting is read at the start: the library starts again for each.
    auto restart_with = [](const char *check) {
        LogCapture quiet;
        if (check != nullptr)
            setenv("SEALWIRE_CHECK_REPLY_DIGEST", check, 1);
        else
            unsetenv("SEALWIRE_CHECK_REPLY_DIGEST");
        // The order matters: the environment is changed first, then the library is stopped and
        // started, since a running library would keep the setting it read before.
        ssl_uninit();
        ssl_init();
    };
    // The cast gives the list one element type; a bare nullptr beside string literals would not
    // let the compiler deduce it. Unset and "0" must behave alike, and "1" turns the note on.
    for (const char *check : {static_cast<const char *>(nullptr), "0", "1"})
    for (const auto &c : cases) {
        const bool told = check != nullptr && std::string(check) == "1" && !c.line.empty();
        SCOPED_TRACE(std::string(c.name) + ", SEALWIRE_CHECK_REPLY_DIGEST=" +
                     (check != nullptr ? check : "(unset)"));
        restart_with(check);
        // wire_packet takes the digest as given, which lets the test send a wrong one. The length
        // is filled in by hand here, as the client needs it to know where the body ends.
        DeviceServer server(answering([&](const DeviceRequest &) {
            PacketHead h;
            h.len = static_cast<uint32_t>(body.size());
            return testsupport::wire_packet(h, body, c.digest);
        }));
        Request req("ping");
        Reply rsp;
        // Started after the restart and the server, so lines logged by those steps are not
        // searched for the note.
        LogCapture log;
        ASSERT_EQ(SSL_TCP_OK, send_msg(server.port(), req, rsp, nullptr));
        EXPECT_EQ(body, rsp.body());
        std::vector<std::string> notes;
        for (const std::string &l : log.lines())
            if (l.find(note) != std::string::npos) notes.push_back(l);
        if (!told) {
            // The message is evaluated only when the check fails, and then notes has at least one
            // element, so notes[0] is valid.
            EXPECT_TRUE(notes.empty()) << notes[0];
        } else {
            ASSERT_EQ(1u, notes.size());
            EXPECT_EQ("ssl_tcp_client::tcp_send_wait", testsupport::log_function(notes[0]));
            EXPECT_FALSE(testsupport::is_error_line(notes[0]));
            EXPECT_EQ(c.line, testsupport::log_message(notes[0]));
        }
    }
    // The environment and the library's state belong to the whole process, so the default setting
    // is put back for the tests that follow.
    restart_with(nullptr);
}

TEST_F(TcpSendMsg, EncryptedBodiesBothWays) {
    // The device decrypts nothing itself; it answers with the AES form of
    // a fixed text, marked encrypted, whatever the request was.
    const std::string answer = "encrypted answer body";
    DeviceServer server(answering([&](const DeviceRequest &r) {
        PacketHead h;
        h.cmd = r.head.cmd;
        // All bits set is the mark for an encrypted body. The client puts the same value in its
        // own head when it sends AES, as checked below.
        h.encrypted = 0xFFFFFFFFu;
        return testsupport::make_packet(h, aes_encrypt(answer));
    }));
    {
        Request req("secret request");
        Reply rsp;
        ASSERT_EQ(SSL_TCP_OK, send_msg(server.port(), req, rsp, kKey, false, 1));
        EXPECT_EQ(answer, rsp.body());
        auto got = server.requests();
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(0xFFFFFFFFu, got[0].head.encrypted);
        EXPECT_EQ(aes_encrypt("secret request"), got[0].body);
        // The digest covers the body as sent, that is the encrypted bytes and not the plain text.
        EXPECT_EQ(testsupport::md5_hex(got[0].body), got[0].digest);
    }
    {
        // A plain request still gets its encrypted reply decrypted with the key.
        Request req("plain request");
        Reply rsp;
        ASSERT_EQ(SSL_TCP_OK, send_msg(server.port(), req, rsp, kKey, false, 0));
        EXPECT_EQ(answer, rsp.body());
    }
    {
        LogCapture log;
        Request req("plain request");
        Reply rsp;
        // The request is plain and needs no key, so the exchange gets as far as the reply and
        // fails there. Without a key the encrypted answer cannot be opened, and the caller's
        // record must stay as it was rather than receive the encrypted bytes.
        EXPECT_EQ(SSL_TCP_ERR_DECODE, send_msg(server.port(), req, rsp, nullptr, false, 0));
        auto lines = log.lines();
        EXPECT_TRUE(testsupport::has_message(lines, "key parameter error key:NULL")) << log.text();
        EXPECT_TRUE(testsupport::has_message(lines, "DecryptMsg failed.")) << log.text();
        EXPECT_TRUE(rsp.untouched(256));
    }
}

TEST_F(TcpSendMsg, ReplyRoomIsReadOnEntry) {
    DeviceServer server(answering([](const DeviceRequest &) {
        return testsupport::make_packet(PacketHead{}, std::string(40, 'r'));
    }));
    Request req("room test");
    {
        // buf_len is the room on entry and the body's length on return. A body of 40 bytes fits a
        // room of 40 exactly, so no spare byte is asked for.
        Reply rsp(40);
        ASSERT_EQ(SSL_TCP_OK, send_msg(server.port(), req, rsp));
        EXPECT_EQ(std::string(40, 'r'), rsp.body());
    }
    // One byte short, no room at all, and a negative room, which must not turn into a huge one by
    // being read as unsigned.
    for (int room : {39, 0, -1}) {
        SCOPED_TRACE(room);
        LogCapture log;
        // A buffer of negative size cannot be made, so the record is built with room 0 and the
        // length is overwritten afterwards.
        Reply rsp(room < 0 ? 0 : room);
        rsp.msg.buf_len = room;
        EXPECT_EQ(SSL_TCP_ERR_ROOM, send_msg(server.port(), req, rsp));
        EXPECT_TRUE(testsupport::has_message(log.lines(), "MSG buffer is not enough")) << log.text();
        // On refusal the room is left as given. The length that would have been needed is not
        // reported through buf_len.
        EXPECT_EQ(room, rsp.msg.buf_len);
        EXPECT_EQ(0x5555u, rsp.msg.extra);
        EXPECT_EQ(std::string(rsp.bytes.size(), '\xAA'), rsp.bytes);
    }
}

TEST_F(TcpSendMsg, RefusedHeadEndsTheCallWithoutWaitingForTheBody) {
    PacketHead too_long;
    // One more than 1 MiB (1048576). A body of exactly 1 MiB is accepted, as
    // BodiesAroundTheReceiveBufferSizeCrossIntact shows.
    too_long.len = 1048577;
    const std::string head = testsupport::encode_head(too_long);
    // The device holds the connection, and the time-out is long, well past
    // what a loaded machine adds to a call that does not wait.
    DeviceServer::Options o = answering([head](const DeviceRequest &) { return head; });
    // The three times must stay in this order: the check's limit of 10 s, the call's time-out of
    // 20 s, the hold of 30 s. If the device closed earlier, the end of the connection would stop
    // the wait and a client that waits for the body could pass.
    o.hold_ms = 30000;
    DeviceServer server(o);
    Request req("abcdefghij");
    Reply rsp;
    LogCapture log;
    const auto t0 = Clock::now();
    EXPECT_EQ(SSL_TCP_ERR_HEAD, send_msg(server.port(), req, rsp, kKey, false, 0, 20000));
    EXPECT_LT(ms_since(t0), 10000) << "a 20 s wait for the body would show here";
}

// Everything that can be refused is refused before a socket is made: a
// listening device sees no connection at all (an address that does not
// parse once meant 0.0.0.0, the local host; a port past 65535 wrapped).
TEST_F(TcpSendMsg, RefusalsComeBeforeAnyConnection) {
    DeviceServer server(answering(proper_reply));
    const int port = server.port();
    // One row for each way to be refused, with the other arguments valid so that the named one
    // must be the cause. In the row for 65536 + port, cutting the number to 16 bits gives the
    // device's real port, so a wrapped port would show up as an accepted connection. The two AES
    // rows fail later than the rest, at encoding, and so carry another result and detail code.
    struct Case {
        const char *name;
        const char *ip;
        int port;
        bool null_req, null_rsp, null_body, null_rsp_buf;
        int body_len;
        const char *key;
        int encrypt_type;
        int code, detail;
        std::vector<std::string> lines;
    } cases[] = {
        {"null ip", nullptr, port, false, false, false, false, 10, kKey, 0, SSL_TCP_ERR_PARAM,
         SSL_DETAIL_ARGUMENT, {"ssl_tcp_send_msg parameter error"}},
        {"empty ip", "", port, false, false, false, false, 10, kKey, 0, SSL_TCP_ERR_PARAM,
         SSL_DETAIL_ARGUMENT, {"ssl_tcp_send_msg parameter error"}},
        {"octet past 255", "10.0.0.300", port, false, false, false, false, 10, kKey, 0,
         SSL_TCP_ERR_PARAM, SSL_DETAIL_ARGUMENT, {"ssl_tcp_send_msg parameter error"}},
        {"host name", "localhost", port, false, false, false, false, 10, kKey, 0,
         SSL_TCP_ERR_PARAM, SSL_DETAIL_ARGUMENT, {"ssl_tcp_send_msg parameter error"}},
        {"IPv6, not a hex digit", "fe80::g", port, false, false, false, false, 10, kKey, 0, SSL_TCP_ERR_PARAM,
         SSL_DETAIL_ARGUMENT, {"ssl_tcp_send_msg parameter error"}},
        {"IPv6, two ::", "1::2::3", port, false, false, false, false, 10, kKey, 0, SSL_TCP_ERR_PARAM,
         SSL_DETAIL_ARGUMENT, {"ssl_tcp_send_msg parameter error"}},
        {"IPv6 in brackets", "[::1]", port, false, false, false, false, 10, kKey, 0, SSL_TCP_ERR_PARAM,
         SSL_DETAIL_ARGUMENT, {"ssl_tcp_send_msg parameter error"}},
        {"IPv6, empty scope", "::1%", port, false, false, false, false, 10, kKey, 0, SSL_TCP_ERR_PARAM,
         SSL_DETAIL_ARGUMENT, {"ssl_tcp_send_msg parameter error"}},
        {"IPv6, scope 0", "::1%0", port, false, false, false, false, 10, kKey, 0, SSL_TCP_ERR_PARAM,
         SSL_DETAIL_ARGUMENT, {"ssl_tcp_send_msg parameter error"}},
        {"IPv6, scope of no interface", "::1%nosuchif0", port, false, false, false, false, 10, kKey, 0, SSL_TCP_ERR_PARAM,
         SSL_DETAIL_ARGUMENT, {"ssl_tcp_send_msg parameter error"}},
        {"IPv6 in brackets with a port", "[::1]:80", port, false, false, false, false, 10, kKey, 0, SSL_TCP_ERR_PARAM,
         SSL_DETAIL_ARGUMENT, {"ssl_tcp_send_msg parameter error"}},
        {"IPv4 with a scope", "127.0.0.1%lo", port, false, false, false, false, 10, kKey, 0, SSL_TCP_ERR_PARAM,
         SSL_DETAIL_ARGUMENT, {"ssl_tcp_send_msg parameter error"}},
        {"five parts", "127.0.0.1.1", port, false, false, false, false, 10, kKey, 0,
         SSL_TCP_ERR_PARAM, SSL_DETAIL_ARGUMENT, {"ssl_tcp_send_msg parameter error"}},
        {"short form", "127.1", port, false, false, false, false, 10, kKey, 0, SSL_TCP_ERR_PARAM,
         SSL_DETAIL_ARGUMENT, {"ssl_tcp_send_msg parameter error"}},
        {"port 0", "127.0.0.1", 0, false, false, false, false, 10, kKey, 0, SSL_TCP_ERR_PARAM,
         SSL_DETAIL_ARGUMENT, {"ssl_tcp_send_msg parameter error"}},
        {"port 65536 + port", "127.0.0.1", 65536 + port, false, false, false, false, 10, kKey, 0,
         SSL_TCP_ERR_PARAM, SSL_DETAIL_ARGUMENT, {"ssl_tcp_send_msg parameter error"}},
        {"port -1", "127.0.0.1", -1, false, false, false, false, 10, kKey, 0, SSL_TCP_ERR_PARAM,
         SSL_DETAIL_ARGUMENT, {"ssl_tcp_send_msg parameter error"}},
        {"null req", "127.0.0.1", port, true, false, false, false, 10, kKey, 0, SSL_TCP_ERR_PARAM,
         SSL_DETAIL_ARGUMENT, {"ssl_tcp_send_msg parameter error"}},
        {"null rsp", "127.0.0.1", port, false, true, false, false, 10, kKey, 0, SSL_TCP_ERR_PARAM,
         SSL_DETAIL_ARGUMENT, {"ssl_tcp_send_msg parameter error"}},
        {"null body", "127.0.0.1", port, false, false, true, false, 10, kKey, 0,
         SSL_TCP_ERR_PARAM, SSL_DETAIL_ARGUMENT, {"ssl_tcp_send_msg parameter error"}},
        {"empty body", "127.0.0.1", port, false, false, false, false, 0, kKey, 0,
         SSL_TCP_ERR_PARAM, SSL_DETAIL_ARGUMENT, {"ssl_tcp_send_msg parameter error"}},
        {"negative body length", "127.0.0.1", port, false, false, false, false, -5, kKey, 0,
         SSL_TCP_ERR_PARAM, SSL_DETAIL_ARGUMENT, {"ssl_tcp_send_msg parameter error"}},
        {"null reply buffer", "127.0.0.1", port, false, false, false, true, 10, kKey, 0,
         SSL_TCP_ERR_PARAM, SSL_DETAIL_ARGUMENT, {"ssl_tcp_send_msg parameter error"}},
        {"AES with an empty key", "127.0.0.1", port, false, false, false, false, 10, "", 1,
         SSL_TCP_ERR_ENCODE, SSL_DETAIL_ENCODE, {"key parameter error. key:", "EncryptMsg failed."}},
        {"AES with no key", "127.0.0.1", port, false, false, false, false, 10, nullptr, 1,
         SSL_TCP_ERR_ENCODE, SSL_DETAIL_ENCODE,
         {"key parameter error. key:NULL", "EncryptMsg failed."}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Request req(std::string(10, 'q'));
        // The length is set apart from the ten-byte body, so the rows with 0 and -5 still pass a
        // valid pointer and are refused for the length alone.
        req.msg.buf_len = c.body_len;
        if (c.null_body) req.msg.buf = nullptr;
        Reply rsp;
        if (c.null_rsp_buf) rsp.msg.buf = nullptr;
        // All three values are planted, so the zeros expected below prove that a refusal writes
        // the whole detail record and not just its code.
        SetLastDetailError(-77, -77, -77);
        LogCapture log;
        EXPECT_EQ(c.code, ssl_tcp_send_msg(c.ip, c.port, c.null_req ? nullptr : &req.msg,
                                           c.null_rsp ? nullptr : &rsp.msg, c.key, false,
                                           c.encrypt_type, kTimeout));
        for (const auto &l : c.lines)
            EXPECT_TRUE(testsupport::has_message(log.lines(), l)) << l << "\n" << log.text();
        int code = 0, ssl_err = 0, sys_err = 0;
        ASSERT_EQ(0, ssl_get_detail_error(&code, &ssl_err, &sys_err));
        EXPECT_EQ(c.detail, code);
        EXPECT_EQ(0, ssl_err);
        EXPECT_EQ(0, sys_err);
        // Where the test itself cleared the buffer pointer, the record no longer matches its
        // starting state and cannot be compared with it.
        if (!c.null_rsp_buf) {
            EXPECT_TRUE(rsp.untouched(256));
        }
    }
    // The device counts connections on its own side, so a stray one might be counted slightly
    // after the call returned. The pause gives it time to appear.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(0, server.accepted()) << "a refused call never connects";
    // The same device is reachable for a call that is not refused.
    Request req("abcdefghij");
    Reply rsp;
    EXPECT_EQ(SSL_TCP_OK, send_msg(port, req, rsp));
    // Exactly one, from the good call. It also shows that the zero above was not due to a device
    // that could not be reached.
    EXPECT_EQ(1, server.accepted());
}

// Bodies whose packet (body + 64 bytes, AES padded to whole blocks) does
// not fit an int are refused as arguments before any connection: no buffer
// can hold their layout. The body is a readable mapping that reserves no
// memory; one byte less than the limit still goes on to connect.
TEST_F(TcpSendMsg, BodiesWhosePacketDoesNotFitAnIntAreRefused) {
    msgtest::HugeBody huge;
    DeviceServer server(answering(proper_reply));
    testsupport::BoundPort nobody;  // a refused connect: nothing is laid out
    // For a plain body INT_MAX - 64 plus the 64-byte head is INT_MAX and fits; INT_MAX - 63 is one
    // too many. For AES, INT_MAX - 79 is 2^31 - 80, a multiple of 16. Padding adds a whole further
    // block, giving 2^31 - 64, and the head brings it to 2^31, one past INT_MAX. Without that
    // extra block it would have fitted, so this row checks that the padding is counted.
    const struct Case {
        int len;
        int encrypt_type;
        int port;
        int code;
    } cases[] = {
        {INT_MAX - 64, SSL_BODY_PLAIN, nobody.port(), SSL_TCP_ERR_CONNECT},
        {INT_MAX - 63, SSL_BODY_PLAIN, server.port(), SSL_TCP_ERR_PARAM},
        {INT_MAX - 10, SSL_BODY_PLAIN, server.port(), SSL_TCP_ERR_PARAM},
        {INT_MAX, SSL_BODY_PLAIN, server.port(), SSL_TCP_ERR_PARAM},
        {INT_MAX - 79, SSL_BODY_AES, server.port(), SSL_TCP_ERR_PARAM},
        {INT_MAX - 63, SSL_BODY_AES, server.port(), SSL_TCP_ERR_PARAM},
        {INT_MAX - 10, SSL_BODY_AES, server.port(), SSL_TCP_ERR_PARAM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("len INT_MAX - " + std::to_string(INT_MAX - c.len) + " type " +
                     std::to_string(c.encrypt_type));
        // Built by hand because Request would need a real string of about 2 GB.
        ssl_msg req{};
        req.cmd = 1;
        req.buf = huge.data();
        req.buf_len = c.len;
        Reply rsp;
        SetLastDetailError(-77, -77, -77);
        LogCapture log;
        EXPECT_EQ(c.code, ssl_tcp_send_msg("127.0.0.1", c.port, &req, &rsp.msg, kKey, false,
                                           c.encrypt_type, kTimeout));
        if (c.code == SSL_TCP_ERR_PARAM) {
            EXPECT_TRUE(testsupport::has_message(log.lines(), "ssl_tcp_send_msg parameter error"))
                << log.text();
            EXPECT_EQ(SSL_DETAIL_ARGUMENT, detail_code());
        }
        EXPECT_TRUE(rsp.untouched(256));
    }
    EXPECT_EQ(0, server.accepted()) << "a refused call never connects";
}

// Finds out by listening on ::1 for a moment. Machines without IPv6 then skip the tests that need
// it instead of failing them.
bool ipv6_loopback() {
    int port = 0;
    const int fd = testsupport::listen_loopback6(&port);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// A link-local address with a scope is taken (not a parameter error): it
// fails as a connect, here on the loopback interface, which has no
// link-local address.
TEST_F(TcpSendMsg, LinkLocalAddressWithAScopeIsConnectedTo) {
    if (!ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback address";
    LogCapture log;
    Request req("abcdefghij");
    Reply rsp;
    const auto t0 = Clock::now();
    EXPECT_EQ(SSL_TCP_ERR_CONNECT,
              ssl_tcp_send_msg("fe80::1%lo", 7, &req.msg, &rsp.msg, kKey, false, 0, kTimeout));
    // The 3 s on top are slack for a loaded machine. The check is there to catch a connect that
    // ignores the time-out, not to measure it.
    EXPECT_LT(ms_since(t0), kTimeout + 3000);
    // The text stops before the error number, which is left open here; the IPv4 test below expects
    // a particular one. The address must be logged with its scope, as the caller wrote it.
    EXPECT_NE(std::string::npos, log.text().find("connect server or dev failed. ip:fe80::1%lo port:7 errid:"))
        << log.text();
    EXPECT_EQ(SSL_DETAIL_CONNECT, detail_code());
}

TEST_F(TcpSendMsg, NobodyListeningGivesConnectFailure) {
    // A bound socket that does not listen: connecting to its port is refused,
    // and the port stays ours for the test.
    testsupport::BoundPort bound;
    const int port = bound.port();
    LogCapture log;
    Request req("abcdefghij");
    Reply rsp;
    EXPECT_EQ(SSL_TCP_ERR_CONNECT, send_msg(port, req, rsp));
    // 111 is ECONNREFUSED on Linux, the answer for a port that is bound but has no listener.
    const std::string want = "connect server or dev failed. ip:127.0.0.1 port:" +
                             std::to_string(port) + " errid:111";
    EXPECT_TRUE(testsupport::has_message(log.lines(), want)) << log.text();
    EXPECT_EQ(SSL_DETAIL_CONNECT, detail_code());
    EXPECT_TRUE(rsp.untouched(256));
}

// Adds a certificate and key, made anew for each test in its own temporary folder. Tests pass
// their server options through tls() to turn a plain device into a TLS one. The folder is a
// member, so the files outlast the servers declared inside a test body.
class TcpSendMsgTls : public TcpSendMsg {
protected:
    void SetUp() override {
        TcpSendMsg::SetUp();
        // A fatal failure in SetUp makes the framework skip the test body, so no test runs without
        // its certificate.
        ASSERT_TRUE(testsupport::make_test_certificate(dir_.file("cert.pem"), dir_.file("key.pem")));
    }
    DeviceServer::Options tls(DeviceServer::Options o) {
        o.cert_file = dir_.file("cert.pem");
        o.key_file = dir_.file("key.pem");
        return o;
    }
    testsupport::TempDir dir_;
};

// IPv6 literals reach a device on ::1, plain and over TLS, in their short,
// long and scoped forms (a scope by the interface's name or number); a
// second TLS exchange with the same device resumes its session.
TEST_F(TcpSendMsgTls, ExchangesOverIPv6Literals) {
    if (!ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback address";
    // The index is looked up because the number of the loopback interface may differ between
    // machines.
    const std::string lo_index = std::to_string(if_nametoindex("lo"));
    const std::string by_index = "::1%" + lo_index;
    struct Case {
        std::string ip;
        bool tls;
        int encrypt_type;
    } cases[] = {{"::1", false, 0}, {"0:0:0:0:0:0:0:1", false, 1}, {"::1%lo", false, 0},
                 {by_index, false, 0}, {"::1", true, 0}, {"::1%lo", true, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ip + (c.tls ? " tls" : " plain"));
        // The encrypted mark is copied along with the body, so an AES request comes back as the
        // same encrypted bytes and the client decrypts them. The plain text is therefore the
        // expected answer for both encryption types.
        DeviceServer::Options opts = answering([](const DeviceRequest &r) {
            PacketHead h;
            h.encrypted = r.head.encrypted;
            return testsupport::make_packet(h, r.body);  // the request's body, as it came
        });
        opts.ipv6 = true;
        DeviceServer server(c.tls ? tls(opts) : opts);
        // The first TLS round leaves a session behind and the second offers it, hence two
        // connections and one resumption. Plain cases have nothing to resume and run once. Each
        // case has its own server, so its counts start from zero.
        for (int round = 0; round < (c.tls ? 2 : 1); ++round) {
            Request req("over ipv6");
            Reply rsp;
            LogCapture quiet;
            ASSERT_EQ(SSL_TCP_OK, ssl_tcp_send_msg(c.ip.c_str(), server.port(), &req.msg, &rsp.msg,
                                                   kKey, c.tls, c.encrypt_type, 2000));
            EXPECT_EQ("over ipv6", rsp.body());
        }
        EXPECT_EQ(c.tls ? 2 : 1, server.accepted());
        if (c.tls) {
            EXPECT_EQ(1, server.resumed()) << "the session of ::1 was offered again";
        }
    }
}

TEST_F(TcpSendMsgTls, EncryptedExchangeOverTls) {
    DeviceServer server(tls(answering([](const DeviceRequest &) {
        PacketHead h;
        h.encrypted = 0xFFFFFFFFu;
        h.extra = 9;
        return testsupport::make_packet(h, aes_encrypt("tls reply"));
    })));
    Request req(testsupport::pattern_bytes(5000, 3));
    Reply rsp;
    ASSERT_EQ(SSL_TCP_OK, send_msg(server.port(), req, rsp, kKey, true, 1, 2000));
    EXPECT_EQ("tls reply", rsp.body());
    EXPECT_EQ(9u, rsp.msg.extra);
    auto got = server.requests();
    ASSERT_EQ(1u, got.size());
    // The AES layer works inside TLS as it does without it: once the device has undone TLS, the
    // body is still encrypted with the key.
    EXPECT_EQ(aes_encrypt(req.body), got[0].body);
}

// In a process whose standard input is closed, the exchange's socket is
// descriptor 0; its TLS exchange works as any other.
TEST_F(TcpSendMsgTls, ExchangeOverTlsOnDescriptorZero) {
    DeviceServer server(tls(answering(proper_reply)));
    // The server is started before this point, so its listening socket cannot take descriptor 0
    // itself. Standard input is kept under another number to be put back later.
    const int saved_stdin = dup(0);
    ASSERT_GE(saved_stdin, 0);
    close(0);
    const int probe = socket(AF_INET, SOCK_STREAM, 0);  // the lowest free descriptor
    // Not a fatal check, because returning here would leave the process without its standard
    // input. The probe is closed again so that the next socket, the client's, gets number 0.
    EXPECT_EQ(0, probe);
    close(probe);
    Request req("on zero");
    Reply rsp;
    // The result is kept and judged after standard input is back in place; an ASSERT around the
    // call could return with descriptor 0 still missing.
    const int rc = send_msg(server.port(), req, rsp, kKey, true, 0, 2000);
    dup2(saved_stdin, 0);
    close(saved_stdin);
    ASSERT_EQ(SSL_TCP_OK, rc);
    EXPECT_EQ("reply to on zero", rsp.body());
}

// The handshake's detail error keeps the very entry of OpenSSL's error
// queue that its log line names, for peers that fail it for different
// reasons: a plain-text peer, and an openssl s_server that speaks only a
// protocol version the client refuses.
TEST_F(TcpSendMsgTls, HandshakeDetailKeepsTheReasonTheLogNames) {
    testsupport::Listener plain_peer;
    std::thread answer([&plain_peer] {
        const int fd = plain_peer.accept_one(5000);
        if (fd < 0) return;
        // The text is sent without its terminator and without waiting for the client's hello. The
        // recv that follows takes the hello in before the close, since closing a TCP socket with
        // unread data can reset the connection and lose the answer. MSG_NOSIGNAL keeps a client
        // that has already gone from ending the process with SIGPIPE.
        const char text[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
        (void)!::send(fd, text, sizeof text - 1, MSG_NOSIGNAL);
        char buf[512];
        testsupport::set_io_timeout(fd, 2000);
        (void)!::recv(fd, buf, sizeof buf, 0);
        ::close(fd);
    });
    // Joins the thread on every way out of the test, failed ASSERTs included; destroying a thread
    // that can still be joined ends the process. Declared after the thread, it is destroyed before
    // it. The wait is bounded by the time-outs used inside the thread.
    struct Joiner {
        std::thread &t;
        ~Joiner() { t.join(); }
    } joiner{answer};
    int old_tls_port = 0;
    // The returned object must stay alive through the loop, as its destructor kills the server.
    // Security level 0 is needed because newer OpenSSL releases refuse TLS 1.1 at their default
    // level.
    auto old_tls = testsupport::start_s_server(
        {"-cert", dir_.file("cert.pem"), "-key", dir_.file("key.pem"), "-tls1_1", "-cipher",
         "DEFAULT@SECLEVEL=0"},
        &old_tls_port);
    ASSERT_GT(old_tls_port, 0);

    std::vector<int> reasons;
    for (int port : {plain_peer.port(), old_tls_port}) {
        SCOPED_TRACE(port);
        SetLastDetailError(-77, -77, -77);
        LogCapture log;
        Request req("abcdefghij");
        Reply rsp;
        EXPECT_EQ(SSL_TCP_ERR_CONNECT, send_msg(port, req, rsp, kKey, true, 0, 2000));
        int code = 0, ssl_err = 0, sys_err = 0;
        ASSERT_EQ(0, ssl_get_detail_error(&code, &ssl_err, &sys_err));
        EXPECT_EQ(SSL_DETAIL_HANDSHAKE, code);
        ASSERT_NE(0, ssl_err) << "the reason is kept";
        // The detail record stores the queue entry as an int. Widened back, it can be given to
        // OpenSSL's own functions, which supply the text that the log line must contain.
        const unsigned long entry = static_cast<unsigned long>(ssl_err);
        const char *reason = ERR_reason_error_string(entry);
        ASSERT_NE(nullptr, reason);
        EXPECT_TRUE(testsupport::has_message(log.lines(), std::string("SSL_connect failed! Error:") +
                                                               reason))
            << reason << "\n" << log.text();
        EXPECT_EQ(0, sys_err) << "a protocol failure sets no system error";
        // The entry also encodes the library that raised it; the reason alone is kept, so it can
        // be compared with an SSL_R_ constant. The order follows the port list, with the
        // plain-text peer first.
        reasons.push_back(ERR_GET_REASON(entry));
    }
    ASSERT_EQ(2u, reasons.size());
    EXPECT_EQ(SSL_R_WRONG_VERSION_NUMBER, reasons[0]);
    // What the client refuses first in a TLS 1.1 server depends on the
    // OpenSSL build (the version, or its signature algorithm): another reason.
    EXPECT_NE(reasons[0], reasons[1]);
}

TEST_F(TcpSendMsgTls, HandshakeIsBoundedByTheTimeout) {
    // Accepts the TCP connection and never says a word of TLS.
    DeviceServer server(in_mode(Mode::NoRead));
    LogCapture log;
    Request req("abcdefghij");
    Reply rsp;
    const auto t0 = Clock::now();
    EXPECT_EQ(SSL_TCP_ERR_CONNECT, send_msg(server.port(), req, rsp, kKey, true, 0, 300));
    const long long took = ms_since(t0);
    // The lower limit is 10 ms under the time-out to allow for clock rounding; it proves that the
    // client really waited and did not fail for another reason.
    EXPECT_GE(took, 290);
    EXPECT_LT(took, 2000);
    EXPECT_TRUE(testsupport::has_message(log.lines(), "ssl_connect failed.")) << log.text();
    int code = 0, ssl_err = 0, sys_err = 0;
    ASSERT_EQ(0, ssl_get_detail_error(&code, &ssl_err, &sys_err));
    EXPECT_EQ(SSL_DETAIL_HANDSHAKE, code);
    // Running out of time puts nothing in OpenSSL's error queue, so the cause is carried by the
    // system error alone. A protocol failure is the reverse: a queue entry and no system error.
    EXPECT_EQ(0, ssl_err);
    EXPECT_EQ(ETIMEDOUT, sys_err) << "the handshake ran out of time";
    EXPECT_TRUE(rsp.untouched(256));
}

// Host threads may have small stacks (thread pools, musl's 128 KiB default):
// the exchange keeps its 100 KB receive buffer off the caller's stack, so
// plain, AES and TLS exchanges run on a thread with a 64 KiB stack.
TEST_F(TcpSendMsgTls, ExchangesRunOnAThreadWithA64KiBStack) {
    DeviceServer::Options o = answering([](const DeviceRequest &r) {
        PacketHead h;
        h.encrypted = r.head.encrypted;
        return testsupport::make_packet(h, r.body);  // the body as it came
    });
    DeviceServer plain(o);
    DeviceServer secure(tls(o));
    // Carries the ports in and the results out through the single pointer pthread_create passes
    // on. The main thread reads it after the join, so no lock is needed.
    struct Run {
        int plain_port = 0, tls_port = 0;
        int results[3] = {-100, -100, -100};
        std::string bodies[3];
    } run;
    run.plain_port = plain.port();
    run.tls_port = secure.port();
    // Captures nothing, because only such a lambda converts to the plain function pointer that
    // pthread_create takes. Results are stored and checked after the join, which keeps the test
    // framework's own stack use off this small stack.
    auto body = [](void *arg) -> void * {
        Run &r = *static_cast<Run *>(arg);
        const struct {
            int port;
            bool tls;
            int encrypt_type;
        } calls[] = {{r.plain_port, false, 0}, {r.plain_port, false, 1}, {r.tls_port, true, 1}};
        for (int i = 0; i < 3; ++i) {
            const char text[] = "small stack";
            unsigned char room[64];
            ssl_msg req{7, reinterpret_cast<unsigned char *>(const_cast<char *>(text)),
                        static_cast<int32_t>(sizeof text - 1), 0};
            // The 64 bytes of room sit on the same small stack, so they are kept short; the answer
            // is 11 bytes. buf_len states the room before the call and the answer's length after
            // it.
            ssl_msg rsp{0, room, sizeof room, 0};
            r.results[i] = ssl_tcp_send_msg("127.0.0.1", calls[i].port, &req, &rsp, kKey,
                                            calls[i].tls, calls[i].encrypt_type, 3000);
            if (r.results[i] == SSL_TCP_OK)
                r.bodies[i].assign(reinterpret_cast<char *>(room), static_cast<size_t>(rsp.buf_len));
        }
        return nullptr;
    };
    pthread_attr_t attr;
    ASSERT_EQ(0, pthread_attr_init(&attr));
    // std::thread has no way to set a stack size, hence the pthread calls. At 64 KiB, a 100 KB
    // buffer placed on the stack could not fit.
    ASSERT_EQ(0, pthread_attr_setstacksize(&attr, 64 * 1024));
    pthread_t thread;
    LogCapture quiet;  // INFO lines
    ASSERT_EQ(0, pthread_create(&thread, &attr, body, &run));
    pthread_attr_destroy(&attr);
    ASSERT_EQ(0, pthread_join(thread, nullptr));
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(SSL_TCP_OK, run.results[i]);
        EXPECT_EQ("small stack", run.bodies[i]);
    }
    // Counted on the device side: two calls went to the plain server and one to the TLS server, so
    // no call reached the wrong one.
    EXPECT_EQ(2u, plain.requests().size());
    ASSERT_EQ(1u, secure.requests().size());
    EXPECT_EQ(0xFFFFFFFFu, secure.requests()[0].head.encrypted);
}

// The exchange checked by a peer written in Python from the wire format.
// Requests and replies on both sides of the transport's 102400-byte receive
// buffer (packets of body + 64 bytes), with bytes after the reply that must
// be dropped: the bodies cross the wire intact whichever buffer holds them.
TEST_F(TcpSendMsgTls, BodiesAroundTheReceiveBufferSizeCrossIntact) {
    const int kBuf = 102400;
    // A body of 102336 bytes makes a packet of exactly 102400. The sizes on either side give
    // packets one byte shorter and one byte longer, and 1 << 20 is the largest body a reply head
    // may announce.
    const int sizes[] = {kBuf - 64 - 1, kBuf - 64, kBuf - 64 + 1, 1 << 20};
    for (bool use_tls : {false, true}) {
        for (int n : sizes) {
            SCOPED_TRACE(testing::Message() << (use_tls ? "TLS " : "plain ") << n);
            // The body is reversed so that the reply differs from the request; request bytes left
            // in a buffer could not pass for the answer.
            DeviceServer::Options o = answering([](const DeviceRequest &r) {
                std::string reply = r.body;
                std::reverse(reply.begin(), reply.end());
                return testsupport::make_packet(PacketHead{}, reply) + "trailing bytes";
            });
            DeviceServer server(use_tls ? tls(o) : o);
            Request req(testsupport::pattern_bytes(static_cast<size_t>(n), 5));
            Reply rsp(n);
            ASSERT_EQ(SSL_TCP_OK, send_msg(server.port(), req, rsp, nullptr, use_tls, 0, 3000));
            std::string want = req.body;
            std::reverse(want.begin(), want.end());
            // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both bodies on a mismatch,
            // up to a megabyte each.
            EXPECT_TRUE(rsp.body() == want);
            auto got = server.requests();
            ASSERT_EQ(1u, got.size());
            EXPECT_TRUE(got[0].body == req.body);
            EXPECT_EQ(testsupport::md5_hex(req.body), got[0].digest);
        }
    }
}

// The parameter chooses the transport: false for plain TCP, true for TLS. The certificate is made
// for both, as it belongs to the base fixture.
class TcpSendMsgPythonPeer : public TcpSendMsgTls, public ::testing::WithParamInterface<bool> {};

TEST_P(TcpSendMsgPythonPeer, TenBytePlainBodyIsA74BytePacket) {
    const bool use_tls = GetParam();
    std::string cmd = "/usr/bin/python3 " +
                      testsupport::shell_quote(SEALWIRE_TEST_DIR "/support/device_peer.py");
    if (use_tls)
        cmd += " --cert " + testsupport::shell_quote(dir_.file("cert.pem")) + " --key " +
               testsupport::shell_quote(dir_.file("key.pem"));
    FILE *peer = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, peer);
    char line[8192] = {};
    // Blocks until the peer has printed its port, so the connection is not tried too early. Text
    // that is not a number becomes 0 in atoi and is caught by the check that follows.
    ASSERT_NE(nullptr, fgets(line, sizeof line, peer));
    const int port = std::atoi(line);
    ASSERT_GT(port, 0);

    Request req("0123456789", 41, 0);
    Reply rsp;
    const int r = send_msg(port, req, rsp, nullptr, use_tls, 0, 3000);
    std::string report;
    while (fgets(line, sizeof line, peer) != nullptr) report += line;
    // The rest of the output is read to its end before the pipe is closed, so the peer can finish
    // its report without writing into a closed pipe. The result is checked afterwards, with the
    // report at hand for the failure message.
    pclose(peer);

    ASSERT_EQ(SSL_TCP_OK, r) << report;
    EXPECT_EQ("9876543210", rsp.body());
    EXPECT_EQ(7u, rsp.msg.extra);
    EXPECT_EQ(0x1234u, rsp.msg.cmd);
    // Pieces of the peer's report matched as text, so its spacing counts too. The body in hex is
    // the ASCII for 0123456789, and wire_len is the 64-byte head plus those ten bytes.
    for (const char *fact : {"\"wire_len\": 74", "\"magic_ok\": true", "\"version_hex\": \"01000000\"",
                             "\"reserved\": 0", "\"cmd\": 41", "\"encrypted\": 0", "\"len\": 10",
                             "\"extra\": 0", "\"body_hex\": \"30313233343536373839\"",
                             "\"digest_ok\": true"})
        EXPECT_NE(std::string::npos, report.find(fact)) << fact << "\n" << report;
}

// The name function makes the two runs end in /Plain and /Tls instead of /0 and /1.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, TcpSendMsgPythonPeer, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? "Tls" : "Plain";
                         });

TEST_F(TcpSendMsg, SixteenThreadsShareOneDevice) {
    LogCapture quiet;  // thousands of INFO lines
    // Taken after the log capture and before the server, so whatever the capture holds open is in
    // both counts and the server's sockets are not in this one.
    const int fds_before = testsupport::open_fd_count();
    // One slot for each thread, so they can count without a lock.
    std::vector<int> failures(16, 0);
    {
        DeviceServer server(answering(proper_reply));
        std::vector<std::thread> threads;
        for (int t = 0; t < 16; ++t) {
            // t is captured by value because the loop goes on changing it while the threads run.
            // The rest is shared by reference and outlives them, as they are joined inside this
            // block.
            threads.emplace_back([&, t] {
                for (int i = 0; i < 200; ++i) {
                    // Thread, call number and a tail of 0 to 49 bytes make each body distinct and
                    // vary its length, so a reply handed to the wrong caller would not match. cmd
                    // is distinct as well: thread 3, call 17 sends 3017, and 200 calls stay below
                    // the step of 1000.
                    Request req("thread " + std::to_string(t) + " call " + std::to_string(i) + " " +
                                    testsupport::pattern_bytes(static_cast<size_t>(i % 50),
                                                               static_cast<unsigned>(t)),
                                static_cast<uint32_t>(t * 1000 + i));
                    Reply rsp(512);
                    const int r = send_msg(server.port(), req, rsp, kKey, false, 0, 3000);
                    if (r != SSL_TCP_OK || rsp.body() != "reply to " + req.body ||
                        rsp.msg.extra != 0x77u)
                        ++failures[static_cast<size_t>(t)];
                }
            });
        }
        for (auto &th : threads) th.join();
        // Stopped after all callers have ended and before the count is read, so the total of 16 x
        // 200 = 3200 is final.
        server.stop();
        EXPECT_EQ(3200u, server.requests().size());
    }
    for (int t = 0; t < 16; ++t) EXPECT_EQ(0, failures[static_cast<size_t>(t)]) << "thread " << t;
    // The server is gone by now, so an equal count means that none of the 3200 exchanges left a
    // descriptor open.
    EXPECT_EQ(fds_before, testsupport::open_fd_count());
}
