#include "serve_framing.h"

namespace tool {

namespace {

constexpr uint32_t kMagic = 0x9EBAACE9u;
constexpr uint32_t kEncrypted = 0xFFFFFFFFu;

// TLS: a record is a content type (22: handshake), a version and a length;
// the ClientHello is handshake message 1, with a 24-bit length.
constexpr unsigned char kTlsHandshake = 22;
constexpr unsigned char kClientHello = 1;
constexpr size_t kRecordHead = 5;
constexpr size_t kMaxRecord = 16384 + 2048;
constexpr size_t kMessageHead = 4;

uint32_t be32_at(const unsigned char *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

RequestHead read_request_head(const unsigned char *head) {
    RequestHead h;
    h.cmd = be32_at(head + 16);
    h.aes = be32_at(head + 20) == kEncrypted;
    h.body_len = be32_at(head + 24);
    h.acceptable = be32_at(head) == kMagic && h.body_len <= kMaxRequestBody;
    if (h.acceptable) h.packet_bytes = kPacketHead + h.body_len + kPacketDigest;
    return h;
}

HelloState frame_client_hello(const unsigned char *p, size_t n, size_t *hello_bytes) {
    // The handshake bytes of the records seen so far, without their heads:
    // only the first message's head and how many bytes have come matter.
    unsigned char message_head[kMessageHead];
    size_t payload = 0, at = 0;
    while (at + kRecordHead <= n) {
        const unsigned char *record = p + at;
        const size_t len = (size_t{record[3]} << 8) | record[4];
        if (record[0] != kTlsHandshake || len == 0 || len > kMaxRecord) return HelloState::not_hello;
        const size_t in_record = n - at - kRecordHead < len ? n - at - kRecordHead : len;
        for (size_t i = 0; i < in_record && payload + i < kMessageHead; ++i)
            message_head[payload + i] = record[kRecordHead + i];
        payload += in_record;
        // Another message: the handshake fails on it as soon as its record
        // is whole (before, it would wait for the rest on its thread).
        if (payload >= 1 && message_head[0] != kClientHello)
            return in_record < len ? HelloState::need_more : HelloState::not_hello;
        if (payload >= kMessageHead) {
            const size_t hello = (size_t{message_head[1]} << 16) | (size_t{message_head[2]} << 8) |
                                 message_head[3];
            if (hello > kMaxClientHello) return HelloState::too_large;
            // Whole once its last byte is in; the record may hold more.
            if (payload >= kMessageHead + hello) {
                *hello_bytes = at + kRecordHead + in_record;
                return HelloState::whole;
            }
        }
        if (in_record < len) break;  // the record's rest is still to come
        at += kRecordHead + len;
    }
    if (n > 0 && p[0] != kTlsHandshake) return HelloState::not_hello;
    return HelloState::need_more;
}

}  // namespace tool
