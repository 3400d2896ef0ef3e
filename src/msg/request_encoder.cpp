// The request half of the message codec: body encoding, digest, heads, and
// the process-wide sequence counter of request heads.
#include "msg/request_encoder.h"

#include <atomic>
#include <cstring>
#include <limits>

#include "core/log.h"
#include "crypto/digest.h"
#include "crypto/symmetric.h"
#include "sealwire.h"
#include "zrt/zrt.h"

namespace sw {
namespace {

// The function name its lines carry (the log format fixes it).
constexpr char kEncodeLogName[] = "ssl_tcp_parser::EncryptMsg";

// One counter per process, which every exchanging thread moves: one atomic
// addition, no mutex. Heads carry the low 31 bits, so the sequence runs
// 1, 2, ..., 0x7FFFFFFF, 0, 1, ... as the unsigned count wraps too.
std::atomic<uint32_t> g_sequence{0};

uint32_t next_sequence() {
    return (g_sequence.fetch_add(1, std::memory_order_relaxed) + 1u) & 0x7FFFFFFFu;
}

}  // namespace

void set_sequence_counter(int32_t value) {
    // A negative value restarts at 0, as the sum past 0x7FFFFFFF does.
    g_sequence.store(value < 0 ? 0x7FFFFFFFu : static_cast<uint32_t>(value),
                     std::memory_order_relaxed);
}

int RequestEncoder::encode_body(const unsigned char *data, int data_len, const char *key,
                                int encrypt_type) {
    if (data == nullptr || data_len <= 0) {
        SW_LOG_ERROR(kEncodeLogName, "EncryptMsg parameter error. len:%d", data_len);
        return -1;
    }
    if (encrypt_type != 0 && (key == nullptr || key[0] == '\0')) {
        // Only a null or an empty key reaches this line: no key text is logged.
        SW_LOG_ERROR(kEncodeLogName, "key parameter error. key:%s", key == nullptr ? "NULL" : key);
        return -1;
    }
    // A plain body is read where it is: the packet layout copies it once.
    if (code_body(kAesEncrypt, data, data_len, key, encrypt_type, body) != 0) return -1;
    // A digest that cannot be computed leaves 32 zero bytes; the message
    // still goes out.
    char text[kMd5HexLen + 1];
    if (md5_hex(body.data, body.len, text, "ssl_md5_digest"))
        std::memcpy(digest, text, kMsgDigestSize);
    return 0;
}

const MsgHead *RequestEncoder::build_head(uint32_t cmd, uint32_t extra) {
    const uint32_t len = static_cast<uint32_t>(body.len);
    head.flg = ZRT_Htonl(kMsgMagic);
    head.version = ZRT_Htonl(kMsgVersion);
    head.seq = ZRT_Htonl(next_sequence());
    head.reserved = 0;
    head.cmd = ZRT_Htonl(cmd);
    head.encrypted = ZRT_Htonl(body.encrypted);
    head.len = ZRT_Htonl(len);
    head.extra = ZRT_Htonl(extra == 0 ? 0u : len - extra);  // wraps by design
    return &head;
}

int RequestEncoder::packet_size() const {
    const long long n = static_cast<long long>(body.len) + kMsgFrameOverhead;
    return n > std::numeric_limits<int>::max() ? -1 : static_cast<int>(n);
}

long long RequestEncoder::packet_size_for(int data_len, int encrypt_type) {
    const long long n = encrypt_type == SSL_BODY_AES
                            ? cipher_output_capacity(kAesEncrypt, data_len)
                            : static_cast<long long>(data_len);
    return n + kMsgFrameOverhead;
}

void RequestEncoder::lay_out(unsigned char *dst) const {
    // A plain body is the caller's, which may lie inside dst: it is moved
    // first, before the head and the digest are written around it.
    if (body.len > 0) std::memmove(dst + kMsgHeadSize, body.data, static_cast<size_t>(body.len));
    std::memcpy(dst, &head, kMsgHeadSize);
    std::memcpy(dst + kMsgHeadSize + body.len, digest, kMsgDigestSize);
}

}  // namespace sw
