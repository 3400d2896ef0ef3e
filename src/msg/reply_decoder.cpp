// The reply half of the message codec: heads read back and bodies decoded.
#include "msg/reply_decoder.h"

#include <cstring>

#include "core/log.h"
#include "crypto/symmetric.h"
#include "sealwire.h"
#include "zrt/zrt.h"

namespace sw {
namespace {

// The function names its lines carry (the log format fixes them).
constexpr char kReadHeadLogName[] = "ssl_tcp_parser::SetMsgHeadRsp";
constexpr char kDecodeLogName[] = "ssl_tcp_parser::DecryptMsg";

uint32_t read_word(const unsigned char *p) {
    uint32_t w;
    std::memcpy(&w, p, sizeof w);  // heads need not be aligned
    return ZRT_Ntohl(w);
}

}  // namespace

int ReplyDecoder::read_head(const unsigned char *bytes) {
    if (bytes == nullptr) {
        SW_LOG_ERROR(kReadHeadLogName, "SetMsgHeadRsp parameter error");
        return -1;
    }
    head.flg = read_word(bytes + 0);
    head.version = read_word(bytes + 4);
    head.seq = read_word(bytes + 8);
    head.cmd = read_word(bytes + 16);
    head.encrypted = read_word(bytes + 20);
    head.len = read_word(bytes + 24);
    head.extra = read_word(bytes + 28);
    if (head.flg == kMsgMagic && head.len <= kMsgMaxBody) return 0;
    SW_LOG_ERROR(kReadHeadLogName, "Rsp Head flg:0X%X(not is 0X%X) or len:%d > 1M", head.flg,
                 kMsgMagic, static_cast<int>(head.len));
    return -1;
}

int ReplyDecoder::decode_body(const unsigned char *data, int data_len, const char *key,
                              int encrypt_type) {
    if (data == nullptr || data_len <= 0) {
        SW_LOG_ERROR(kDecodeLogName, "DecryptMsg parameter error len:%d", data_len);
        return -1;
    }
    if (encrypt_type != 0 && (key == nullptr || key[0] == '\0')) {
        SW_LOG_ERROR(kDecodeLogName, "key parameter error key:%s", key == nullptr ? "NULL" : key);
        return -1;
    }
    // A plain body is read where it arrived: the receiver copies it out once.
    return code_body(kAesDecrypt, data, data_len, key, encrypt_type, body);
}

int ReplyDecoder::decode_received_body(const unsigned char *body_and_digest, const char *key) {
    // The digest is kept for the record only: peers may send one they did
    // not compute, so it is never compared with the body.
    std::memcpy(digest, body_and_digest + head.len, kMsgDigestSize);
    return decode_body(body_and_digest, static_cast<int>(head.len), key,
                       head.encrypted == kMsgEncrypted ? SSL_BODY_AES : SSL_BODY_PLAIN);
}

}  // namespace sw
