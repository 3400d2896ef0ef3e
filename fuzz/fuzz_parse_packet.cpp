// ssl_parse_packet on arbitrary bytes.
// Input: [flags][room low][room high] packet...
//   flags bit 0: encrypt_type argument; bit 1: no key; bit 2: one-byte key.
// The reply room is a heap block of exactly that size, so any write past it
// is caught; the packet is the fuzzer's own exactly-sized buffer.
#include <cstdint>
#include <cstring>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_start_library();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const uint8_t flags = data[0];
    const size_t room = data[1] | (size_t(data[2]) << 8);
    const char *key = (flags & 2) ? nullptr : (flags & 4) ? "k" : kFuzzKey;
    const uint8_t *packet = data + 3;
    const int packet_len = static_cast<int>(size - 3);
    if (packet_len == 0) return 0;

    auto *buf = new unsigned char[room ? room : 1];
    std::memset(buf, 0xA5, room);
    ssl_msg msg{0x11111111u, buf, static_cast<int32_t>(room), 0x22222222u};

    const int r = ssl_parse_packet(packet, packet_len, key, flags & 1, &msg);
    FUZZ_CHECK(r == SSL_PACKET_OK || r == SSL_PACKET_ERR || r == SSL_PACKET_ERR_ROOM);
    FUZZ_CHECK(msg.buf == buf);
    if (r != SSL_PACKET_OK) {
        // A refused packet leaves the record as it was.
        FUZZ_CHECK(msg.cmd == 0x11111111u && msg.extra == 0x22222222u);
        FUZZ_CHECK(msg.buf_len == static_cast<int32_t>(room));
        for (size_t i = 0; i < room; ++i) FUZZ_CHECK(buf[i] == 0xA5);
    } else {
        FUZZ_CHECK(msg.buf_len > 0 && static_cast<size_t>(msg.buf_len) <= room);
        // A whole packet was there: head, body and digest.
        FUZZ_CHECK(packet_len >= 64);
        auto word = [&](int i) {
            const uint8_t *p = packet + 4 * i;
            return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
        };
        const uint32_t len = word(6);
        FUZZ_CHECK(word(0) == 0x9EBAACE9u && len <= 1048576u);
        FUZZ_CHECK(static_cast<uint64_t>(len) + 64 <= static_cast<uint64_t>(packet_len));
        FUZZ_CHECK(msg.cmd == word(4) && msg.extra == word(7));
        if (word(5) != 0xFFFFFFFFu) {
            // A plain body comes back byte for byte.
            FUZZ_CHECK(static_cast<uint32_t>(msg.buf_len) == len);
            FUZZ_CHECK(std::memcmp(buf, packet + 32, len) == 0);
        }
    }
    delete[] buf;
    return 0;
}
