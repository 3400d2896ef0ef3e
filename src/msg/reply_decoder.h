// sw::ReplyDecoder: the receiving half of the packet format, the one
// reading of a received packet for ssl_parse_packet and the exchange.
#pragma once

#include "msg/packet_format.h"

namespace sw {

// Use: read_head, then (with the whole packet at hand) decode_received_body.
class ReplyDecoder {
public:
    ReplyDecoder() = default;
    ReplyDecoder(const ReplyDecoder &) = delete;
    ReplyDecoder &operator=(const ReplyDecoder &) = delete;

    // Fills head (host byte order) from 32 head bytes; -1 with a line on a
    // bad magic or a len above 1048576.
    int read_head(const unsigned char *bytes);
    // body_and_digest points at head.len body bytes followed by 32 digest
    // bytes, all readable (the caller checks the length). Stores the digest
    // without comparing it and decodes the body, decrypting only when
    // head.encrypted is 0xFFFFFFFF. Returns decode_body's result.
    int decode_received_body(const unsigned char *body_and_digest, const char *key);
    // 0 or -1 (line logged); encrypt_type as for RequestEncoder::encode_body.
    int decode_body(const unsigned char *data, int data_len, const char *key, int encrypt_type);

    MsgHead head{};  // host byte order
    // The received digest, kept for the record (peers may send one they did
    // not compute).
    char digest[kMsgDigestSize] = {};
    MessageBody body;
};

}  // namespace sw
