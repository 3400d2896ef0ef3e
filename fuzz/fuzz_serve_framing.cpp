// `sealwire serve`'s framing of what a client sends first: the packet head
// of a plain request and the ClientHello records of a TLS one.
// Input: [flags] bytes...  flags bit 0: the bytes also go through the
// packet head's path (the library's parser on a refused head, as the loop
// calls it).
// The hello framer is checked against a reference that reassembles the
// handshake bytes of every record, and for being the same on every prefix:
// a connection's bytes come in pieces of any size.
#include <cstdint>
#include <cstring>
#include <vector>

#include "../tools/serve_framing.h"
#include "fuzz_common.h"

namespace {

using tool::HelloState;

// The state as the whole reassembly of the records says it.
HelloState reference(const uint8_t *p, size_t n, size_t *hello_bytes) {
    std::vector<uint8_t> payload;
    size_t at = 0;
    while (at + 5 <= n) {
        const size_t len = (size_t{p[at + 3]} << 8) | p[at + 4];
        if (p[at] != 22 || len == 0 || len > 16384 + 2048) return HelloState::not_hello;
        const size_t have = n - at - 5 < len ? n - at - 5 : len;
        payload.insert(payload.end(), p + at + 5, p + at + 5 + have);
        if (!payload.empty() && payload[0] != 1) {
            if (have < len) return HelloState::need_more;
            return HelloState::not_hello;
        }
        if (payload.size() >= 4) {
            const size_t hello = (size_t{payload[1]} << 16) | (size_t{payload[2]} << 8) | payload[3];
            if (hello > tool::kMaxClientHello) return HelloState::too_large;
            if (payload.size() >= 4 + hello) {
                *hello_bytes = at + 5 + have;
                return HelloState::whole;
            }
        }
        if (have < len) return HelloState::need_more;
        at += 5 + len;
    }
    if (n > 0 && p[0] != 22) return HelloState::not_hello;
    return HelloState::need_more;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_start_library();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    const uint8_t *p = data + 1;
    const size_t n = size - 1;

    if (n >= tool::kPacketHead) {
        const tool::RequestHead h = tool::read_request_head(p);
        if (h.acceptable) {
            FUZZ_CHECK(h.body_len <= tool::kMaxRequestBody);
            FUZZ_CHECK(h.packet_bytes == tool::kPacketHead + h.body_len + tool::kPacketDigest);
        } else {
            FUZZ_CHECK(h.packet_bytes == 0);
            if (flags & 1) {
                unsigned char room[1];
                ssl_msg req{0, room, sizeof room, 0};
                const int rc = ssl_parse_packet(p, static_cast<int>(tool::kPacketHead), kFuzzKey,
                                                h.aes ? SSL_BODY_AES : SSL_BODY_PLAIN, &req);
                FUZZ_CHECK(rc == SSL_PACKET_ERR || rc == SSL_PACKET_ERR_ROOM);
            }
        }
    }

    // A copy of exactly n bytes: a read past the end is caught.
    std::vector<uint8_t> bytes(p, p + n);
    size_t got = 0, want = 0;
    const HelloState state = tool::frame_client_hello(bytes.data(), n, &got);
    const HelloState expected = reference(bytes.data(), n, &want);
    FUZZ_CHECK(state == expected);
    if (state == HelloState::whole) {
        FUZZ_CHECK(got == want && got <= n);
        // The bytes it names say the same.
        size_t again = 0;
        FUZZ_CHECK(tool::frame_client_hello(bytes.data(), got, &again) == HelloState::whole);
        FUZZ_CHECK(again == got);
    }
    // Every prefix is what the same bytes said when they came in pieces:
    // a decision once made stays.
    for (size_t cut = 0; cut < n; cut += 1 + cut / 4) {
        size_t unused = 0;
        const HelloState early = tool::frame_client_hello(bytes.data(), cut, &unused);
        if (early != HelloState::need_more) FUZZ_CHECK(early == state);
    }
    return 0;
}
