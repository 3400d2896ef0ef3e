// The request encoder, the reply decoder and the process-wide sequence
// counter, through the internal hook that sets the counter.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "msg/reply_decoder.h"
#include "msg/request_encoder.h"
#include "msg_test_support.h"
#include "sealwire.h"
#include "test_support.h"

using msgtest::log_entries;
using testsupport::read_be32;
using testsupport::PacketHead;
using testsupport::wire_packet;
using testsupport::LogCapture;
using Lines = std::vector<std::string>;

namespace {

class MsgCodecTest : public testsupport::StartedLibrary {};

// Encodes a three-byte plain body, builds a head for it and reads the sequence number back from
// the head's bytes, so the tests see the number as it would go on the wire. Each successful call
// takes one number from the process-wide counter.
uint32_t build_head_seq() {
    sw::RequestEncoder p;
    const unsigned char body[3] = {1, 2, 3};
    // The failure value lies above 0x7FFFFFFF, the largest number the counter tests expect, so a
    // failed encode can't pass for a real sequence number.
    if (p.encode_body(body, 3, nullptr, 0) != 0) return 0xDEADDEADu;
    const sw::MsgHead *h = p.build_head(1, 0);
    // The sequence number is the third big-endian 32-bit word of the head, after flg and version,
    // hence offset 8. It is read while p is still alive.
    return read_be32(reinterpret_cast<const unsigned char *>(h) + 8);
}

// Builds kThreads * per_thread heads at once, released together.
std::vector<uint32_t> seqs_from_threads(int threads_n, int per_thread) {
    // One inner vector per thread, sized before any thread starts: each thread appends only to its
    // own, so no lock is needed.
    std::vector<std::vector<uint32_t>> seen(static_cast<size_t>(threads_n));
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_n; ++t) {
        // t is captured by value because the loop goes on changing it; the rest is captured by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            // Each thread reports in and then spins until all threads_n have done so; without this
            // the early threads could finish before the last one starts and nothing would compete
            // for the counter.
            ready.fetch_add(1);
            while (ready.load() < threads_n) std::this_thread::yield();
            for (int i = 0; i < per_thread; ++i) seen[static_cast<size_t>(t)].push_back(build_head_seq());
        });
    }
    for (auto &th : threads) th.join();
    std::vector<uint32_t> all;
    for (auto &v : seen) all.insert(all.end(), v.begin(), v.end());
    // Threads interleave in no fixed order, so the numbers are sorted; a duplicate or a gap then
    // shows when callers compare them with the expected run.
    std::sort(all.begin(), all.end());
    return all;
}

// The counter's first use has to be seen in a process of its own: the
// threadsafe death-test style re-runs this binary for the statement.
TEST(SequenceCounterFirstUse, FirstHeadsOfAProcessCarryOneThenTwo) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            uint32_t a = build_head_seq();
            uint32_t b = build_head_seq();
            std::fprintf(stderr, "seq %u %u\n", a, b);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "seq 1 2\n");
}

TEST(SequenceCounterFirstUse, EightThreadsBuildingTheFirstHeadsAtOnceGetOneToEightHundred) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The sorted numbers must satisfy all[i] == i + 1 for 800 entries, which rules out both
    // duplicates and gaps. The child reports through standard error, which the pattern is matched
    // against, and its exit code must be 0.
    EXPECT_EXIT(
        {
            std::vector<uint32_t> all = seqs_from_threads(8, 100);
            bool consecutive = true;
            for (size_t i = 0; i < all.size(); ++i) consecutive &= all[i] == i + 1;
            std::fprintf(stderr, "count %zu first %u last %u consecutive %d\n", all.size(),
                         all.front(), all.back(), consecutive ? 1 : 0);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "count 800 first 1 last 800 consecutive 1\n");
}

// The value set counts as the last one used, so 41 gives 42 next. From 0x7FFFFFFE the next is
// 0x7FFFFFFF, and the one after starts again at 0; -5 gives the sum -4, which is negative and so
// becomes 0.
TEST_F(MsgCodecTest, CounterWrapsAfterTheLargestPositiveValueToZero) {
    struct Case {
        int32_t set;
        std::vector<uint32_t> next;
    } cases[] = {
        {41, {42, 43}},
        {0x7FFFFFFE, {0x7FFFFFFFu, 0, 1, 2}},
        {0x7FFFFFFF, {0, 1}},
        {-5, {0, 1}},  // a negative sum always restarts at 0
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.set);
        sw::set_sequence_counter(c.set);
        std::vector<uint32_t> got;
        for (size_t i = 0; i < c.next.size(); ++i) got.push_back(build_head_seq());
        EXPECT_EQ(c.next, got);
    }
}

TEST_F(MsgCodecTest, HeadsBuiltOnEightThreadsAcrossTheWrapAreDistinct) {
    constexpr int kThreads = 8, kPerThread = 200, kBeforeWrap = 700;
    // 700 numbers are left up to and including 0x7FFFFFFF; the other 900 of the 1600 heads fall
    // after the wrap and take 0 to 899.
    sw::set_sequence_counter(0x7FFFFFFF - kBeforeWrap);
    std::vector<uint32_t> all = seqs_from_threads(kThreads, kPerThread);
    std::vector<uint32_t> expected;
    // The result is sorted, so the numbers handed out after the wrap come first in the expected
    // list.
    for (uint32_t s = 0; s < kThreads * kPerThread - kBeforeWrap; ++s) expected.push_back(s);
    // Runs from 0x7FFFFFFF - 699 through 0x7FFFFFFF. The unsigned type lets s step to 0x80000000
    // and end the loop without signed overflow.
    for (uint32_t s = 0x7FFFFFFFu - kBeforeWrap + 1; s != 0x80000000u; ++s) expected.push_back(s);
    EXPECT_EQ(expected, all);
}

TEST_F(MsgCodecTest, RequestHeadIsHeldInWireOrder) {
    // One below the number expected in the head, since building a head advances the counter first.
    sw::set_sequence_counter(0x00ABCDEE);
    sw::RequestEncoder p;
    const unsigned char body[5] = {'h', 'e', 'l', 'l', 'o'};
    // Type 2 takes a key but leaves the body as it is, so the length stays 5 and the digest is
    // that of the plain text.
    ASSERT_EQ(0, p.encode_body(body, 5, "key", 2));
    const sw::MsgHead *h = p.build_head(0x0A0B0C0Du, 1);
    PacketHead w;
    w.seq = 0x00ABCDEF;
    w.cmd = 0x0A0B0C0Du;
    w.len = 5;
    w.extra = 4;
    EXPECT_EQ(testsupport::to_hex(wire_packet(w, "", "")), testsupport::to_hex(h, sizeof *h));
    // 32 bytes of head, 5 of body and 32 of hex digest; the buffer for lay_out has exactly this
    // size.
    EXPECT_EQ(69, p.packet_size());
    std::string laid(69, '\0');
    p.lay_out(reinterpret_cast<unsigned char *>(&laid[0]));
    // md5(b"hello")
    EXPECT_EQ(testsupport::to_hex(wire_packet(w, "hello", "5d41402abc4b2a76b9719d911017c592")),
              testsupport::to_hex(laid));
}

TEST_F(MsgCodecTest, ReceivedHeadIsConvertedAndItsReservedWordIgnored) {
    PacketHead w;
    w.version = 0x0A000001u;
    w.seq = 0x80000001u;
    w.reserved = 0xFFFFFFFFu;
    w.cmd = 0x01020304u;
    w.encrypted = 0xFFFFFFFFu;
    w.len = 1048576;
    w.extra = 0xFEDCBA98u;
    std::string bytes = wire_packet(w, "", "");
    sw::ReplyDecoder p;
    // Capturing starts before the good read, so the single line expected at the end also shows
    // that this read logs nothing.
    LogCapture log;
    ASSERT_EQ(0, p.read_head(reinterpret_cast<const unsigned char *>(bytes.data())));
    EXPECT_EQ(0x9EBAACE9u, p.head.flg);
    EXPECT_EQ(0x0A000001u, p.head.version);
    EXPECT_EQ(0x80000001u, p.head.seq);
    EXPECT_EQ(0u, p.head.reserved);
    EXPECT_EQ(0x01020304u, p.head.cmd);
    EXPECT_EQ(0xFFFFFFFFu, p.head.encrypted);
    EXPECT_EQ(1048576u, p.head.len);
    EXPECT_EQ(0xFEDCBA98u, p.head.extra);

    sw::ReplyDecoder q;
    EXPECT_EQ(-1, q.read_head(nullptr));
    EXPECT_EQ(Lines{"ERROR ssl_tcp_parser::SetMsgHeadRsp SetMsgHeadRsp parameter error"},
              log_entries(log));
}

TEST_F(MsgCodecTest, DecodeBodyArgumentsAndPlainTypes) {
    const unsigned char data[4] = {9, 8, 7, 6};
    struct Case {
        const unsigned char *data;
        int len;
        const char *key;
        int type;
        int result;
        Lines lines;
    } cases[] = {
        {data, 4, nullptr, 0, 0, {}},
        {data, 4, "k", 2, 0, {}},  // any non-zero type needs a key, only 1 decrypts
        {data, 4, nullptr, 2, -1, {"ERROR ssl_tcp_parser::DecryptMsg key parameter error key:NULL"}},
        {data, 4, "", 1, -1, {"ERROR ssl_tcp_parser::DecryptMsg key parameter error key:"}},
        {nullptr, 4, "k", 0, -1, {"ERROR ssl_tcp_parser::DecryptMsg DecryptMsg parameter error len:4"}},
        {data, -3, "k", 0, -1, {"ERROR ssl_tcp_parser::DecryptMsg DecryptMsg parameter error len:-3"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " " << c.len);
        // A new capture for each case keeps the lines of one case out of the next.
        LogCapture log;
        sw::ReplyDecoder p;
        EXPECT_EQ(c.result, p.decode_body(c.data, c.len, c.key, c.type));
        EXPECT_EQ(c.lines, log_entries(log));
        if (c.result == 0) {
            // Holds for type 2 as well: the decoded body is marked as not encrypted.
            EXPECT_EQ(0u, p.body.encrypted);
            ASSERT_EQ(4, p.body.len);
            EXPECT_EQ(0, std::memcmp(data, p.body.data, 4));
        }
    }
}

TEST_F(MsgCodecTest, ReceivedDigestIsStoredAsItCameAndNotCompared) {
    PacketHead w;
    w.len = 10;
    // Exactly 32 characters, the length of a hex digest, but not hex, so it could never match a
    // computed one.
    const std::string digest = "not the digest of the body!!!!!!";
    std::string packet = wire_packet(w, "0123456789", digest);
    sw::ReplyDecoder p;
    const auto *bytes = reinterpret_cast<const unsigned char *>(packet.data());
    // The head has to be read first: decode_received_body is given no length, and the body's 10
    // bytes are announced by the head's len.
    ASSERT_EQ(0, p.read_head(bytes));
    ASSERT_EQ(0, p.decode_received_body(bytes + 32, nullptr));
    EXPECT_EQ(digest, std::string(p.digest, 32));
    EXPECT_EQ("0123456789", std::string(reinterpret_cast<char *>(p.body.data), 10));
}

}  // namespace

// The size the exchange checks before encoding is the size the encoded
// packet has: for every body length across several AES blocks, and at the
// edge of int, where the packet size turns to -1 exactly when the
// prediction passes INT_MAX.
TEST_F(MsgCodecTest, PacketSizeForPredictsThePacketSize) {
    const std::string body(100, 'b');  // types: plain, AES, unchanged with a key
    for (int type : {0, 1, 2}) {
        for (int len = 1; len <= 100; ++len) {
            SCOPED_TRACE("type " + std::to_string(type) + " len " + std::to_string(len));
            sw::RequestEncoder p;
            ASSERT_EQ(0, p.encode_body(reinterpret_cast<const unsigned char *>(body.data()), len,
                                      "0123456789abcdef", type));
            // With AES the padding adds 1 to 16 bytes: a body of 15 becomes 16 and the packet 80,
            // while a body of 16 becomes 32 and the packet 96.
            EXPECT_EQ(p.packet_size(), sw::RequestEncoder::packet_size_for(len, type));
        }
    }
    // The edge lies between INT_MAX - 64, whose packet is exactly INT_MAX, and INT_MAX - 63, whose
    // packet is one more.
    for (int len : {INT_MAX - 65, INT_MAX - 64, INT_MAX - 63, INT_MAX - 1, INT_MAX}) {
        SCOPED_TRACE(len);
        sw::RequestEncoder p;  // as a plain body of len bytes leaves it (its digest takes seconds)
        p.body.len = len;
        const long long predicted = sw::RequestEncoder::packet_size_for(len, SSL_BODY_PLAIN);
        // len is widened before 64 is added, as the sum would overflow an int for the last three
        // lengths.
        EXPECT_EQ(static_cast<long long>(len) + 64, predicted);
        EXPECT_EQ(predicted > INT_MAX ? -1 : predicted, p.packet_size());
    }
    // The last AES length whose packet fits an int, and the first that does not.
    EXPECT_EQ(INT_MAX - 15, sw::RequestEncoder::packet_size_for(INT_MAX - 80, SSL_BODY_AES));
    // INT_MAX - 79 is a multiple of 16, so it gets a whole block of padding: with the 64 bytes of
    // head and digest that makes INT_MAX + 1. One byte less needs only one byte of padding.
    EXPECT_EQ(static_cast<long long>(INT_MAX) + 1,
              sw::RequestEncoder::packet_size_for(INT_MAX - 79, SSL_BODY_AES));
}
