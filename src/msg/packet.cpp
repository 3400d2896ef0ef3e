// Whole packets for callers that carry the bytes themselves.
#include <cstring>

#include "core/boundary_guard.h"
#include "core/log.h"
#include "msg/reply_decoder.h"
#include "msg/request_encoder.h"
#include "sealwire.h"

extern "C" SEALWIRE_API int SEALWIRE_CALL ssl_generate_packet(unsigned char *packet,
                                                              int *packet_len, const char *key,
                                                              int encrypt_type,
                                                              const ssl_msg *msg) try {
    if (packet == nullptr || packet_len == nullptr || msg == nullptr)
        return sw::refuse(__func__, SSL_PACKET_ERR);

    sw::RequestEncoder encoder;
    if (encoder.encode_body(msg->buf, msg->buf_len, key, encrypt_type) != 0) return SSL_PACKET_ERR;
    encoder.build_head(msg->cmd, msg->extra);  // uses a number even if the room is short

    // The room is tested before anything is written, so the packet is laid
    // out straight into the caller's buffer. A size beyond int cannot fit
    // any room.
    const int n = encoder.packet_size();
    if (n < 0 || *packet_len < n) {
        SW_LOG_ERROR(__func__, "out buffer is not enough");
        return SSL_PACKET_ERR_ROOM;
    }
    encoder.lay_out(packet);
    *packet_len = n;
    return SSL_PACKET_OK;
} catch (...) {
    return sw::failed_at_boundary(__func__, SSL_PACKET_ERR);
}

extern "C" SEALWIRE_API int SEALWIRE_CALL ssl_parse_packet(const unsigned char *packet,
                                                           int packet_len, const char *key,
                                                           int encrypt_type, ssl_msg *msg) try {
    (void)encrypt_type;  // the head's encrypted word alone decides
    // A null room would be written through; it is refused like a null msg.
    if (packet == nullptr || msg == nullptr || msg->buf == nullptr)
        return sw::refuse(__func__, SSL_PACKET_ERR);
    // Silent: a caller may hand over every read as it came, empty ones too.
    if (packet_len == 0) return SSL_PACKET_ERR;
    // Nothing past packet_len is ever read: too short for a head, or for
    // the body and digest the head announces, is refused.
    if (packet_len < sw::kMsgHeadSize) {
        SW_LOG_ERROR(__func__, "packet is truncated. packet_len:%d", packet_len);
        return SSL_PACKET_ERR;
    }

    sw::ReplyDecoder decoder;
    if (decoder.read_head(packet) != 0) {
        SW_LOG_ERROR(__func__, "%s", "");  // the line has no message
        return SSL_PACKET_ERR;
    }
    if (static_cast<long long>(packet_len) <
        static_cast<long long>(decoder.head.len) + sw::kMsgFrameOverhead) {
        SW_LOG_ERROR(__func__, "packet is truncated. packet_len:%d", packet_len);
        return SSL_PACKET_ERR;
    }
    if (decoder.decode_received_body(packet + sw::kMsgHeadSize, key) != 0) return SSL_PACKET_ERR;

    if (msg->buf_len < decoder.body.len) {
        SW_LOG_ERROR(__func__, "MSG buffer is not enough");
        return SSL_PACKET_ERR_ROOM;
    }
    msg->cmd = decoder.head.cmd;
    msg->extra = decoder.head.extra;
    msg->buf_len = decoder.body.len;
    if (decoder.body.len > 0) {
        // A plain body is read from the packet itself, which may share
        // bytes with the caller's room.
        std::memmove(msg->buf, decoder.body.data, static_cast<size_t>(decoder.body.len));
    }
    return SSL_PACKET_OK;
} catch (...) {
    return sw::failed_at_boundary(__func__, SSL_PACKET_ERR);
}
