// sw::RequestEncoder: the sending half of the packet format, for
// ssl_generate_packet and the exchange: body, head, layout.
#pragma once

#include <cstdint>

#include "msg/packet_format.h"

namespace sw {

// Use: encode_body, then build_head, then packet_size and lay_out.
class RequestEncoder {
public:
    RequestEncoder() = default;
    RequestEncoder(const RequestEncoder &) = delete;
    RequestEncoder &operator=(const RequestEncoder &) = delete;

    // encrypt_type 1 encrypts with AES; any other non-zero value still needs
    // a key and sends the body unchanged. 0 or -1 (line logged). Leaves the
    // body's MD5 text in digest (32 zero bytes when it cannot be computed).
    int encode_body(const unsigned char *data, int data_len, const char *key, int encrypt_type);
    // Builds head (network byte order) with the next sequence number.
    const MsgHead *build_head(uint32_t cmd, uint32_t extra);
    // The one packet layout of every sender. packet_size: body.len + 64, or
    // -1 when that does not fit an int. lay_out writes head, body, digest
    // into dst, which holds at least packet_size() bytes.
    int packet_size() const;
    // What packet_size() will be once data_len bytes are encoded with
    // encrypt_type (AES pads to whole blocks), computed before any encoding,
    // not bounded by int.
    static long long packet_size_for(int data_len, int encrypt_type);
    void lay_out(unsigned char *dst) const;

    MsgHead head{};  // network byte order
    char digest[kMsgDigestSize] = {};
    MessageBody body;
};

// Test hook, not exported: sets the process-wide sequence counter (the next
// head gets value + 1, or 0 after 0x7FFFFFFF).
void set_sequence_counter(int32_t value);

}  // namespace sw
