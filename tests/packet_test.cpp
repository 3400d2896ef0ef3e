// ssl_generate_packet and ssl_parse_packet against packets written out by
// hand from the documented layout. AES expectations are AES-128-CBC, key =
// first 16 bytes of the key string zero-completed, IV "01234567" + 8 zero
// bytes, PKCS#7; made with Python's cryptography package and hashlib:
//   Cipher(AES(k16), CBC(iv)).encryptor() over PKCS7(128)-padded data.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "msg_test_support.h"
#include "sealwire.h"
#include "test_support.h"

using msgtest::GuardedBytes;
using msgtest::log_entries;
using testsupport::read_be32;
using testsupport::PacketHead;
using testsupport::wire_packet;
using testsupport::from_hex;
using testsupport::LogCapture;
using testsupport::to_hex;
using Lines = std::vector<std::string>;

namespace {

// Ten bytes is the plain size behind most numbers below: 32 head bytes + 10 + 32 digest characters
// = 74. Under AES the body pads to 16, which makes 80.
const std::string kBody = "0123456789";
const std::string kBodyMd5 = "781e5e245d69b566979b86e28d23f2c7";  // md5(b"0123456789")
const char kKey[] = "packet-test-key!";
// AES of kBody under kKey, and its MD5 text.
const std::string kAesBody = from_hex("68090e76bc52d2ce0132e14a5392e78f");
// This is the digest of the ciphertext, not of the plain text: an encrypted packet ends in the MD5
// of the body bytes as sent.
const std::string kAesBodyMd5 = "80b4e3c5c1a0265f45b7353ba0aaa1d6";
// AES of the 16 bytes "0123456789abcdef" under kKey: a whole padding block.
const std::string kAesBlock =
    from_hex("2bfb933e72f55b237c03029aebc01d9aa6ac038538b0b2eaf32bd83c1ffcb6c0");

// The lines are compared whole, so the small differences matter: the encrypt texts have a full
// stop after "error" and the decrypt texts do not. A null key prints as NULL, and an empty one
// leaves nothing after the colon.
const std::string kEncryptLineNull = "ERROR ssl_tcp_parser::EncryptMsg key parameter error. key:NULL";
const std::string kEncryptLineEmpty = "ERROR ssl_tcp_parser::EncryptMsg key parameter error. key:";
const std::string kDecryptLineNull = "ERROR ssl_tcp_parser::DecryptMsg key parameter error key:NULL";
const std::string kDecryptLineEmpty = "ERROR ssl_tcp_parser::DecryptMsg key parameter error key:";

// The counter has 31 bits: after 0x7FFFFFFF comes 0, so the top bit of a generated number is never
// set. Tests compare through this function instead of adding 1, because a run may cross the wrap.
uint32_t next_seq(uint32_t s) { return s == 0x7FFFFFFFu ? 0u : s + 1u; }

class PacketTest : public testsupport::StartedLibrary {
protected:

    // packet_len is the length variable after the call: the packet size on success, and on refusal
    // still the room that was passed in.
    struct Generated {
        int result;
        int packet_len;
        std::string bytes;  // the whole room after the call
    };

    // Generates into a room of `room` bytes prefilled with 0xAA.
    static Generated generate(const std::string &body, const char *key, int encrypt_type,
                              uint32_t cmd = 0x01020304u, uint32_t extra = 0, int room = 4096) {
        // The buffer holds at least one byte so that &buf[0] stays a real address for a room of 0
        // or -1. The library is still told the unclamped room through len.
        std::string buf(static_cast<size_t>(std::max(room, 1)), '\xAA');
        // ssl_msg takes a non-const pointer, so the body is copied. For an empty body &data[0]
        // points at the string's terminator and is not null, so such a call is refused for its
        // length and not for its pointer.
        std::string data = body;
        ssl_msg msg{cmd, reinterpret_cast<unsigned char *>(&data[0]),
                    static_cast<int32_t>(body.size()), extra};
        int len = room;
        int r = ssl_generate_packet(reinterpret_cast<unsigned char *>(&buf[0]), &len, key,
                                    encrypt_type, &msg);
        return {r, len, buf};
    }

    // Seq of a freshly generated plain packet.
    static uint32_t generate_seq() {
        Generated g = generate(kBody, nullptr, 0);
        // This has to be EXPECT: the ASSERT macros return without a value and do not compile in a
        // function that returns one.
        EXPECT_EQ(0, g.result);
        // The sequence number is the third big-endian word of the head, at bytes 8 to 11.
        return read_be32(reinterpret_cast<const unsigned char *>(g.bytes.data()) + 8);
    }

    struct Parsed {
        int result;
        // msg.buf points into the string the caller passed as storage, so it remains valid after
        // parse() returns for as long as that string lives and is not resized.
        ssl_msg msg;
        std::string room;  // the caller's buffer after the call
    };

    // Parses from a buffer that ends at an unreadable page. The msg starts
    // with cmd/extra sentinels and `room` bytes of 0x55.
    static Parsed parse(const std::string &packet, const char *key, int encrypt_type, int room,
                        std::string *storage) {
        // The packet copy is gone once this function returns. What the tests look at afterwards
        // has to come from the result, the msg or the storage.
        GuardedBytes guarded(packet);
        // As in generate(), one byte is the minimum so that &(*storage)[0] is a real address,
        // while the msg carries the room as given.
        storage->assign(static_cast<size_t>(std::max(room, 1)), '\x55');
        ssl_msg msg{0xC0C0C0C0u, reinterpret_cast<unsigned char *>(&(*storage)[0]), room,
                    0xE0E0E0E0u};
        int r = ssl_parse_packet(guarded.data(), guarded.size(), key, encrypt_type, &msg);
        return {r, msg, *storage};
    }

    // A refusal must leave no trace: cmd, extra and buf_len keep their starting values, and no
    // byte of the room changes. A parser that fills in the msg before its last check, or decrypts
    // straight into the caller's buffer and then fails, is caught here.
    static void expect_msg_untouched(const Parsed &p, const std::string &storage, int room) {
        EXPECT_EQ(0xC0C0C0C0u, p.msg.cmd);
        EXPECT_EQ(0xE0E0E0E0u, p.msg.extra);
        EXPECT_EQ(room, p.msg.buf_len);
        EXPECT_EQ(std::string(storage.size(), '\x55'), storage);
    }
};

// ---- ssl_generate_packet -------------------------------------------------

TEST_F(PacketTest, PlainTenByteBodyGivesTheDocumentedSeventyFourBytes) {
    LogCapture log;
    // The room is exactly the packet size, so g.bytes is the packet with no filler behind it and
    // can be compared whole.
    Generated g = generate(kBody, nullptr, 0, 0x01020304u, 0, 74);
    ASSERT_EQ(0, g.result);
    EXPECT_EQ(74, g.packet_len);
    // The number depends on how many packets the process has made before, so it is copied from the
    // result. The sequence tests check its value.
    std::string seq = g.bytes.substr(8, 4);
    // The head is eight big-endian words: magic, version, sequence number, a zero word, cmd,
    // encrypted, body length and extra. Here the length is 0x0a and extra stays 0 because the
    // caller gave 0.
    std::string expected = from_hex("9ebaace9" "01000000") + seq +
                           from_hex("00000000" "01020304" "00000000" "0000000a" "00000000") +
                           kBody + kBodyMd5;
    EXPECT_EQ(to_hex(expected), to_hex(g.bytes));
    EXPECT_EQ(Lines{}, log_entries(log));
}

TEST_F(PacketTest, RoomBelowThePacketSizeIsRefusedAndNothingIsWritten) {
    struct Case {
        // 74 is the exact fit for the 10-byte body. A zero or negative room counts as too little
        // room (-2), not as a bad argument (-1).
        int room;
        int result;
    } cases[] = {{74, 0}, {75, 0}, {73, -2}, {0, -2}, {-1, -2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.room);
        LogCapture log;
        Generated g = generate(kBody, nullptr, 0, 1, 0, c.room);
        EXPECT_EQ(c.result, g.result);
        if (c.result == 0) {
            EXPECT_EQ(74, g.packet_len);
            EXPECT_EQ(Lines{}, log_entries(log));
            // Nothing is written past the packet.
            EXPECT_EQ(std::string(g.bytes.size() - 74, '\xAA'), g.bytes.substr(74));
        } else {
            EXPECT_EQ(c.room, g.packet_len) << "the caller's room value is kept";
            // The check covers the whole buffer, so a head written before the size is compared
            // would show up even though the call returns -2.
            EXPECT_EQ(std::string(g.bytes.size(), '\xAA'), g.bytes);
            EXPECT_EQ(Lines{"ERROR ssl_generate_packet out buffer is not enough"}, log_entries(log));
        }
    }
}

TEST_F(PacketTest, ExtraWordIsTheEncodedLengthMinusTheCallersValue) {
    struct Case {
        uint32_t extra;
        // The word sent is the encoded length minus extra in 32-bit unsigned arithmetic, except
        // that 0 stays 0. For 10 bytes: 10 - 4 = 6, 10 - 20 wraps to 0xFFFFFFF6, and 10 -
        // 0xFFFFFFFF wraps to 11.
        uint32_t wire;
    } cases[] = {{0, 0}, {4, 6}, {10, 0}, {20, 0xFFFFFFF6u}, {0xFFFFFFFFu, 11}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.extra);
        Generated g = generate(kBody, nullptr, 0, 7, c.extra);
        ASSERT_EQ(0, g.result);
        EXPECT_EQ(c.wire, read_be32(reinterpret_cast<const unsigned char *>(g.bytes.data()) + 28));
    }
    // With AES the length it is taken from is the ciphertext's (16).
    Generated g = generate(kBody, kKey, 1, 7, 4);
    ASSERT_EQ(0, g.result);
    // 16 - 4 = 12. Taking the plain length would give 6.
    EXPECT_EQ(12u, read_be32(reinterpret_cast<const unsigned char *>(g.bytes.data()) + 28));
}

TEST_F(PacketTest, EncryptTypeDecidesBodyAndKeyIsRequiredForEveryNonZeroType) {
    struct Case {
        // Type 1 is the one that encrypts, and it marks the head with 0xFFFFFFFF. The other
        // non-zero types, here 2 and -7, send the plain body with a 0 word, yet they still fail
        // without a non-empty key. Type 0 ignores the key altogether.
        int type;
        const char *key;
        int result;
        uint32_t encrypted;
        std::string body;
        std::string digest;
        Lines lines;
    } cases[] = {
        {0, nullptr, 0, 0, kBody, kBodyMd5, {}},
        {0, "", 0, 0, kBody, kBodyMd5, {}},
        {0, kKey, 0, 0, kBody, kBodyMd5, {}},
        {1, kKey, 0, 0xFFFFFFFFu, kAesBody, kAesBodyMd5, {}},
        {2, kKey, 0, 0, kBody, kBodyMd5, {}},
        {-7, "k", 0, 0, kBody, kBodyMd5, {}},
        {1, nullptr, -1, 0, "", "", {kEncryptLineNull}},
        {1, "", -1, 0, "", "", {kEncryptLineEmpty}},
        {2, nullptr, -1, 0, "", "", {kEncryptLineNull}},
        {2, "", -1, 0, "", "", {kEncryptLineEmpty}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " key "
                                        << (c.key ? c.key : "(null)"));
        LogCapture log;
        Generated g = generate(kBody, c.key, c.type, 0xA1B2C3D4u, 0, 200);
        EXPECT_EQ(c.lines, log_entries(log));
        ASSERT_EQ(c.result, g.result);
        if (c.result != 0) {
            // A key error comes back as -1 and, like a lack of room, leaves both the length and
            // the buffer as they were.
            EXPECT_EQ(200, g.packet_len);
            EXPECT_EQ(std::string(200, '\xAA'), g.bytes);
            continue;
        }
        const auto *p = reinterpret_cast<const unsigned char *>(g.bytes.data());
        // 64 is the 32-byte head plus the 32 digest characters: 74 for a plain body and 80 for the
        // AES one.
        ASSERT_EQ(static_cast<int>(c.body.size()) + 64, g.packet_len);
        EXPECT_EQ(0xA1B2C3D4u, read_be32(p + 16));
        EXPECT_EQ(c.encrypted, read_be32(p + 20));
        EXPECT_EQ(c.body.size(), read_be32(p + 24));
        EXPECT_EQ(to_hex(c.body), to_hex(g.bytes.substr(32, c.body.size())));
        // The digest follows the body directly, so its offset moves with the encoded size: 42 for
        // plain, 48 for AES.
        EXPECT_EQ(c.digest, g.bytes.substr(32 + c.body.size(), 32));
    }
}

TEST_F(PacketTest, BadArgumentsAreRefused) {
    unsigned char room[128];
    int len = sizeof room;
    std::string data = kBody;
    auto *body = reinterpret_cast<unsigned char *>(&data[0]);
    // This msg is valid, so each of the three calls below fails because of the one pointer that is
    // null.
    ssl_msg msg{1, body, 10, 0};
    {
        LogCapture log;
        EXPECT_EQ(-1, ssl_generate_packet(nullptr, &len, nullptr, 0, &msg));
        EXPECT_EQ(-1, ssl_generate_packet(room, nullptr, nullptr, 0, &msg));
        EXPECT_EQ(-1, ssl_generate_packet(room, &len, nullptr, 0, nullptr));
        const std::string line = "ERROR ssl_generate_packet ssl_generate_packet parameter error";
        EXPECT_EQ((Lines{line, line, line}), log_entries(log));
    }
    struct Case {
        unsigned char *buf;
        // The length is signed and printed as given, so -5 appears as -5. The complaint comes from
        // the encoding step, which tests the body before it looks at the room.
        int32_t buf_len;
        std::string line;
    } cases[] = {
        {nullptr, 10, "ERROR ssl_tcp_parser::EncryptMsg EncryptMsg parameter error. len:10"},
        {body, 0, "ERROR ssl_tcp_parser::EncryptMsg EncryptMsg parameter error. len:0"},
        {body, -5, "ERROR ssl_tcp_parser::EncryptMsg EncryptMsg parameter error. len:-5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        LogCapture log;
        ssl_msg m{1, c.buf, c.buf_len, 0};
        // The length is set again before each call, because the call may write to it and the check
        // below needs a known starting value.
        len = sizeof room;
        EXPECT_EQ(-1, ssl_generate_packet(room, &len, kKey, 1, &m));
        EXPECT_EQ(static_cast<int>(sizeof room), len);
        EXPECT_EQ(Lines{c.line}, log_entries(log));
    }
}

TEST_F(PacketTest, SequenceNumbersAreConsecutiveAndOnlyAnEncodedBodyUsesOne) {
    // The numbers are consecutive only while nothing else in the process generates packets, so the
    // test works relative to this first one.
    uint32_t first = generate_seq();
    EXPECT_EQ(next_seq(first), generate_seq());
    // Too little room: the head was built, so its number is gone.
    {
        LogCapture log;
        // 73 is one byte short for a 74-byte packet. The body encodes without trouble, so this
        // call gets as far as taking a number.
        EXPECT_EQ(-2, generate(kBody, nullptr, 0, 1, 0, 73).result);
    }
    // Encoding fails before any head is built.
    {
        LogCapture log;
        EXPECT_EQ(-1, generate(kBody, nullptr, 1).result);
        // An empty body is refused for plain packets too, in the same encoding step.
        EXPECT_EQ(-1, generate("", nullptr, 0).result);
    }
    // If first is 5, the second packet has 6, the call without room used up 7, the two encoding
    // failures used none, and this one gets 8.
    EXPECT_EQ(next_seq(next_seq(next_seq(first))), generate_seq());
}

TEST_F(PacketTest, PacketsMadeOnEightThreadsAtOnceGetDistinctConsecutiveNumbers) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 200;
    // The 8 * 200 = 1600 numbers taken by the threads must be the ones directly after this.
    uint32_t base = generate_seq();
    // All slots exist before the threads start and each thread appends to its own, so no lock is
    // needed. The main thread reads them after the joins.
    std::vector<std::vector<uint32_t>> seen(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread counts itself in and then spins until all eight are there. Without this,
            // early threads could finish before the last one starts and the calls would hardly
            // overlap.
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int i = 0; i < kPerThread; ++i) {
                unsigned char packet[80];
                int len = sizeof packet;
                unsigned char body[10] = {};
                ssl_msg msg{0, body, 10, 0};
                // A failed call is simply not recorded. It shows up after the join as a list
                // shorter than 200.
                if (ssl_generate_packet(packet, &len, nullptr, 0, &msg) == 0)
                    seen[t].push_back(read_be32(packet + 8));
            }
        });
    }
    for (auto &th : threads) th.join();
    std::vector<uint32_t> all;
    for (auto &v : seen) {
        EXPECT_EQ(static_cast<size_t>(kPerThread), v.size());
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end())) << "one thread's numbers only grow";
        all.insert(all.end(), v.begin(), v.end());
    }
    std::sort(all.begin(), all.end());
    std::vector<uint32_t> expected;
    // The run is built by stepping through next_seq, which handles the wrap at 0x7FFFFFFF, until
    // it is as long as what was collected. A duplicate or a gap makes the two lists differ.
    for (uint32_t s = next_seq(base); expected.size() < all.size(); s = next_seq(s))
        expected.push_back(s);
    // A run that crosses the wrap, such as 0x7FFFFFFF, 0, 1, is not in numeric order, so it is
    // sorted the same way as the collected numbers before comparing.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, all);
}

// ---- ssl_parse_packet ----------------------------------------------------

PacketHead head(uint32_t encrypted, uint32_t len, uint32_t cmd = 0x11223344u,
              uint32_t extra = 0x55667788u) {
    // The fields not set here keep PacketHead's defaults. Tests that need another magic, version
    // or sequence number change the returned head. The length is taken as given and need not match
    // the body, which is how the tests make lying heads.
    PacketHead h;
    h.cmd = cmd;
    h.encrypted = encrypted;
    h.len = len;
    h.extra = extra;
    return h;
}

TEST_F(PacketTest, ParsedPacketsGiveCmdExtraAndTheDecodedBody) {
    // The parser takes any value in these three words. The sequence number here even has the top
    // bit set, which the generator does not produce.
    PacketHead odd = head(0, 10);
    odd.version = 0xDEADBEEFu;
    odd.seq = 0xFFFFFFFFu;
    odd.reserved = 0x12345678u;
    // 1048576 bytes is the largest length accepted; the refusal test uses one more.
    const std::string big(1048576, 'b');
    struct Case {
        // The head's encrypted word decides whether to decrypt, not the type argument: AES packets
        // decode with type 0, and plain ones pass with type 1. Only the full 0xFFFFFFFF means
        // encrypted; a 1 is read as plain. The digest text is not compared with the body, so 32
        // letters z are accepted.
        const char *name;
        std::string packet;
        const char *key;
        int type;
        std::string body;
    } cases[] = {
        {"plain", wire_packet(head(0, 10), kBody, kBodyMd5), nullptr, 0, kBody},
        {"plain, type 1 asked", wire_packet(head(0, 10), kBody, kBodyMd5), kKey, 1, kBody},
        {"encrypted word 1 is plain", wire_packet(head(1, 10), kBody, kBodyMd5), nullptr, 0, kBody},
        {"aes, type 1", wire_packet(head(0xFFFFFFFFu, 16), kAesBody, kAesBodyMd5), kKey, 1, kBody},
        {"aes, type 0", wire_packet(head(0xFFFFFFFFu, 16), kAesBody, kAesBodyMd5), kKey, 0, kBody},
        {"aes, whole padding block", wire_packet(head(0xFFFFFFFFu, 32), kAesBlock, kBodyMd5), kKey,
         0, "0123456789abcdef"},
        {"digest not the body's", wire_packet(head(0, 10), kBody, std::string(32, 'z')), nullptr, 0,
         kBody},
        {"any version, seq, reserved", wire_packet(odd, kBody, kBodyMd5), nullptr, 0, kBody},
        {"len at the limit", wire_packet(head(0, 1048576), big, kBodyMd5), nullptr, 0, big},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        std::string storage;
        // For AES this is the plain size, below the size on the wire: 10 for a 16-byte body and 16
        // for a 32-byte one. Padding must therefore not be written to the caller's buffer, not
        // even for a moment.
        int room = static_cast<int>(c.body.size());  // exactly enough
        Parsed p = parse(c.packet, c.key, c.type, room, &storage);
        EXPECT_EQ(Lines{}, log_entries(log));
        ASSERT_EQ(0, p.result);
        EXPECT_EQ(0x11223344u, p.msg.cmd);
        EXPECT_EQ(0x55667788u, p.msg.extra);
        // buf_len goes in as the room and comes out as the decoded length. The two are equal here
        // because the fit is exact.
        EXPECT_EQ(room, p.msg.buf_len);
        // Comparing inside EXPECT_TRUE keeps a mismatch in the megabyte body from being printed in
        // full.
        EXPECT_TRUE(c.body == storage) << "body differs";
    }
}

TEST_F(PacketTest, RefusedPacketsLeaveTheMsgUntouched) {
    const std::string tail(42, 'x');  // room for a 10-byte body and digest
    PacketHead bad_magic = head(0, 10);
    // One less than the right magic, so a comparison that skips the last byte would let it
    // through.
    bad_magic.flg = 0x9EBAACE8u;
    // A bad head gives two lines: the one with the details, and then one from ssl_parse_packet
    // with no text after its name.
    const std::string empty_line = "ERROR ssl_parse_packet ";
    // The same line serves both head errors, so for a length error it names a magic that is in
    // fact right. The length is printed as signed: 0xFFFFFFFF appears as -1.
    const std::string head_line = "ERROR ssl_tcp_parser::SetMsgHeadRsp Rsp Head flg:0X";
    // The cipher's own line; the codec adds none (both wrong keys leave bad padding).
    const std::string kFinalLine = "ERROR ssl_aes_decrypt EVP_DecryptFinal_ex error";
    struct Case {
        // The oversized lengths come with just 42 bytes after the head, yet they are reported as
        // head errors and not as truncation, so the limit is checked first. A length of 0 is
        // refused by the decoding step even for a plain packet. Ten encrypted bytes are not a
        // whole AES block and fail in the final step of decryption.
        const char *name;
        std::string packet;
        const char *key;
        Lines lines;
    } cases[] = {
        {"bad magic", wire_packet(bad_magic, kBody, kBodyMd5), nullptr,
         {head_line + "9EBAACE8(not is 0X9EBAACE9) or len:10 > 1M", empty_line}},
        {"len above the limit", wire_packet(head(0, 1048577), "", tail), nullptr,
         {head_line + "9EBAACE9(not is 0X9EBAACE9) or len:1048577 > 1M", empty_line}},
        {"len with the top bit set", wire_packet(head(0, 0xFFFFFFFFu), "", tail), nullptr,
         {head_line + "9EBAACE9(not is 0X9EBAACE9) or len:-1 > 1M", empty_line}},
        {"len 0", wire_packet(head(0, 0), "", kBodyMd5), kKey,
         {"ERROR ssl_tcp_parser::DecryptMsg DecryptMsg parameter error len:0"}},
        {"encrypted, null key", wire_packet(head(0xFFFFFFFFu, 16), kAesBody, kAesBodyMd5), nullptr,
         {kDecryptLineNull}},
        {"encrypted, empty key", wire_packet(head(0xFFFFFFFFu, 16), kAesBody, kAesBodyMd5), "",
         {kDecryptLineEmpty}},
        {"encrypted, other key", wire_packet(head(0xFFFFFFFFu, 16), kAesBody, kAesBodyMd5),
         "packet-test-key?", {kFinalLine}},
        {"encrypted, another key", wire_packet(head(0xFFFFFFFFu, 16), kAesBody, kAesBodyMd5),
         "other key", {kFinalLine}},
        {"encrypted, not whole blocks", wire_packet(head(0xFFFFFFFFu, 10), kBody, kBodyMd5), kKey,
         {kFinalLine}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        std::string storage;
        // 64 bytes is more than these small bodies need, so a lack of room (-2) cannot hide the
        // error under test.
        Parsed p = parse(c.packet, c.key, 1, 64, &storage);
        EXPECT_EQ(-1, p.result);
        expect_msg_untouched(p, storage, 64);
        EXPECT_EQ(c.lines, log_entries(log));
    }
}

TEST_F(PacketTest, RoomOneByteShortOfTheDecodedBodyIsRefused) {
    struct Case {
        std::string packet;
        int decoded;
    } cases[] = {
        {wire_packet(head(0, 10), kBody, kBodyMd5), 10},
        {wire_packet(head(0xFFFFFFFFu, 16), kAesBody, kAesBodyMd5), 10},  // room counts plain bytes
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.decoded);
        {
            // The exact fit has to succeed first; that shows the refusal below comes from the
            // single missing byte.
            std::string storage;
            EXPECT_EQ(0, parse(c.packet, kKey, 0, c.decoded, &storage).result);
        }
        LogCapture log;
        std::string storage;
        // With 9 bytes of room the 10-byte body is refused with -2, and nothing is copied, not
        // even the part that would fit.
        Parsed p = parse(c.packet, kKey, 0, c.decoded - 1, &storage);
        EXPECT_EQ(-2, p.result);
        expect_msg_untouched(p, storage, c.decoded - 1);
        EXPECT_EQ(Lines{"ERROR ssl_parse_packet MSG buffer is not enough"}, log_entries(log));
    }
}

TEST_F(PacketTest, ParseRefusesMissingArguments) {
    const std::string packet = wire_packet(head(0, 10), kBody, kBodyMd5);
    const auto *bytes = reinterpret_cast<const unsigned char *>(packet.data());
    unsigned char room[16];
    ssl_msg msg{0, room, sizeof room, 0};
    // The room claims 16 bytes but has no address; a length alone is not enough.
    ssl_msg no_room{0, nullptr, 16, 0};
    LogCapture log;
    EXPECT_EQ(-1, ssl_parse_packet(nullptr, 74, nullptr, 0, &msg));
    EXPECT_EQ(-1, ssl_parse_packet(bytes, 74, nullptr, 0, nullptr));
    EXPECT_EQ(-1, ssl_parse_packet(bytes, 74, nullptr, 0, &no_room));
    const std::string line = "ERROR ssl_parse_packet ssl_parse_packet parameter error";
    EXPECT_EQ((Lines{line, line, line}), log_entries(log));
    // An empty packet is refused without a line.
    LogCapture empty;
    EXPECT_EQ(-1, ssl_parse_packet(bytes, 0, nullptr, 0, &msg));
    EXPECT_EQ(Lines{}, log_entries(empty));
    LogCapture negative;
    // The packet length is signed. A negative one gets the truncation line with its value, while 0
    // gets no line.
    EXPECT_EQ(-1, ssl_parse_packet(bytes, -74, nullptr, 0, &msg));
    EXPECT_EQ(Lines{"ERROR ssl_parse_packet packet is truncated. packet_len:-74"}, log_entries(negative));
}

// Every prefix of a packet is refused before a byte past its end is read:
// the bytes end at an unreadable page, so an over-read faults.
TEST_F(PacketTest, EveryTruncatedLengthIsRefusedWithoutReadingPastTheEnd) {
    // The packets are 74 and 80 bytes long. Cuts below 32 fall in the head, later ones in the body
    // or the digest, so a packet lacking part of its digest is refused although the digest's value
    // is not checked.
    const std::string packets[] = {
        wire_packet(head(0, 10), kBody, kBodyMd5),
        wire_packet(head(0xFFFFFFFFu, 16), kAesBody, kAesBodyMd5),
    };
    for (const std::string &full : packets) {
        for (size_t n = 0; n < full.size(); ++n) {
            SCOPED_TRACE(n);
            LogCapture log;
            std::string storage;
            Parsed p = parse(full.substr(0, n), kKey, 0, 64, &storage);
            EXPECT_EQ(-1, p.result);
            expect_msg_untouched(p, storage, 64);
            Lines want;
            // Only the empty prefix is refused silently.
            if (n > 0)
                want.push_back("ERROR ssl_parse_packet packet is truncated. packet_len:" +
                               std::to_string(n));
            EXPECT_EQ(want, log_entries(log));
        }
        std::string storage;
        EXPECT_EQ(0, parse(full, kKey, 0, 64, &storage).result) << "the whole packet parses";
    }
    // A head announcing the largest body, followed by far fewer bytes.
    std::string storage;
    LogCapture log;
    // 1048576 is an allowed length, so the head passes, and the 74 bytes present then decide. The
    // result is -1 and not -2: the missing bytes are noticed before the 64-byte room is compared
    // with the announced body.
    EXPECT_EQ(-1, parse(wire_packet(head(0, 1048576), kBody, kBodyMd5), nullptr, 0, 64, &storage)
                      .result);
    EXPECT_EQ(Lines{"ERROR ssl_parse_packet packet is truncated. packet_len:74"}, log_entries(log));
}

TEST_F(PacketTest, GeneratedPacketParsesBackWithTheSameKey) {
    struct Case {
        int type;
        uint32_t extra;
        // The parser returns the extra word as sent and does not undo the subtraction: 3 comes
        // back as 16 - 3 = 13 under AES and as 10 - 3 = 7 in plain.
        uint32_t parsed_extra;
    } cases[] = {{1, 0, 0}, {1, 3, 13}, {0, 3, 7}, {2, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << "/" << c.extra);
        Generated g = generate(kBody, kKey, c.type, 0xCAFEF00Du, c.extra);
        ASSERT_EQ(0, g.result);
        std::string storage;
        // generate() returns its whole 4096-byte room, so the packet is cut out first. Type 0 is
        // passed for the AES packets as well, since the head tells the parser what to do.
        Parsed p = parse(g.bytes.substr(0, static_cast<size_t>(g.packet_len)), kKey, 0, 10,
                         &storage);
        ASSERT_EQ(0, p.result);
        EXPECT_EQ(0xCAFEF00Du, p.msg.cmd);
        EXPECT_EQ(c.parsed_extra, p.msg.extra);
        EXPECT_EQ(kBody, storage);
    }
}

// Callers may build a packet around a body that already sits in the packet
// buffer, and decode a packet into its own buffer: the bytes must come out
// as from separate buffers.
TEST_F(PacketTest, BodyInsideThePacketBufferGeneratesAndParsesInPlace) {
    std::string want_body(200, '\0');
    // Neighbouring bytes differ and the pattern repeats after 26, so a copy that lands a few bytes
    // off, or reads bytes already overwritten, gives a different text.
    for (size_t i = 0; i < want_body.size(); ++i) want_body[i] = static_cast<char>('a' + i % 26);
    for (int type : {0, 1}) {
        // The reference is built from separate buffers. With AES the 200 bytes pad to 208, so the
        // body also grows while it moves.
        Generated ref = generate(want_body, kKey, type, 9, 0, 4096);
        ASSERT_EQ(0, ref.result);
        // Offset 0 puts the body where the head goes, 5 overlaps the head in part, 32 is its final
        // place, and 40 lies 8 bytes beyond it. Writing the head before the body has been read
        // would ruin the first two.
        for (size_t offset : {size_t{0}, size_t{5}, size_t{32}, size_t{40}}) {
            SCOPED_TRACE(testing::Message() << type << " body at " << offset);
            std::string buf(4096, '\xAA');
            std::memcpy(&buf[offset], want_body.data(), want_body.size());
            ssl_msg msg{9, reinterpret_cast<unsigned char *>(&buf[offset]),
                        static_cast<int32_t>(want_body.size()), 0};
            int len = 4096;
            ASSERT_EQ(0, ssl_generate_packet(reinterpret_cast<unsigned char *>(&buf[0]), &len, kKey,
                                             type, &msg));
            ASSERT_EQ(ref.packet_len, len);
            // Only the sequence number differs from the packet made apart.
            std::string got = buf.substr(0, static_cast<size_t>(len));
            std::string want = ref.bytes.substr(0, static_cast<size_t>(len));
            // Bytes 8 to 11 hold the sequence number; they are zeroed in both copies so that the
            // rest can be compared exactly.
            got.replace(8, 4, 4, '\0');
            want.replace(8, 4, 4, '\0');
            EXPECT_EQ(to_hex(want), to_hex(got));

            // The decoded body goes into the packet's own bytes.
            ssl_msg out{0, reinterpret_cast<unsigned char *>(&buf[offset]), 4096 - static_cast<int32_t>(offset), 0};
            ASSERT_EQ(0, ssl_parse_packet(reinterpret_cast<unsigned char *>(&buf[0]), len, kKey, 0, &out));
            ASSERT_EQ(static_cast<int32_t>(want_body.size()), out.buf_len);
            EXPECT_EQ(want_body, buf.substr(offset, want_body.size()));
        }
    }
}

}  // namespace
