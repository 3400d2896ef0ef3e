// The packet format: a 32-byte head, the encoded body, the MD5 text of the
// encoded body; and the body step both directions share.
#pragma once

#include <cstdint>

#include "core/out_buffer.h"

namespace sw {

constexpr uint32_t kMsgMagic = 0x9EBAACE9u;
constexpr uint32_t kMsgVersion = 0x01000000u;
constexpr uint32_t kMsgEncrypted = 0xFFFFFFFFu;
constexpr uint32_t kMsgMaxBody = 1048576u;
constexpr int kMsgHeadSize = 32;
constexpr int kMsgDigestSize = 32;
constexpr int kMsgFrameOverhead = kMsgHeadSize + kMsgDigestSize;  // 64

struct MsgHead {
    uint32_t flg;
    uint32_t version;
    uint32_t seq;
    uint32_t reserved;
    uint32_t cmd;
    uint32_t encrypted;
    uint32_t len;
    uint32_t extra;
};
static_assert(sizeof(MsgHead) == kMsgHeadSize, "head is 32 bytes");

// A body as it is sent or as it was decoded. A plain body is not copied:
// data then points at the bytes given to the encoder or the decoder, which
// must outlive its use. An AES body is owner's.
struct MessageBody {
    uint32_t encrypted = 0;  // kMsgEncrypted after AES, else 0
    unsigned char *data = nullptr;
    int len = 0;
    OutBuffer owner;  // empty while the body is the caller's
};

struct CipherMember;

// The body step of both directions: AES through the cipher engine (its
// buffer becomes the body's owner) when encrypt_type is SSL_BODY_AES, else
// the bytes read where they are. 0 or -1 (the cipher logged why).
int code_body(const CipherMember &aes, const unsigned char *data, int data_len, const char *key,
              int encrypt_type, MessageBody &body);

}  // namespace sw
