// The message codec: body encoding, digest, heads, and the process-wide
// sequence counter of request heads.
#include "msg/ssl_tcp_parser.h"

#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include "core/log.h"
#include "crypto/digest.h"
#include "crypto/symmetric.h"
#include "sealwire.h"
#include "zrt/zrt.h"

namespace {

// One counter per process. A function-local static is built exactly once
// even when several threads build their first head at the same moment.
struct SequenceCounter {
    std::mutex mutex;
    int32_t value = 0;
};

SequenceCounter &sequence_counter() {
    static SequenceCounter counter;
    return counter;
}

uint32_t next_sequence() {
    SequenceCounter &c = sequence_counter();
    std::lock_guard<std::mutex> guard(c.mutex);
    // Add in unsigned arithmetic: past 0x7FFFFFFF the value turns negative
    // and starts again at 0 (no signed overflow).
    int32_t next = static_cast<int32_t>(static_cast<uint32_t>(c.value) + 1u);
    if (next < 0) next = 0;
    c.value = next;
    return static_cast<uint32_t>(next);
}

// The body step shared by both directions: AES through the cipher engine
// (its buffer becomes the body's owner), or the bytes read where they are.
// Sets `encrypted` as the body now is. 0 or -1 (the cipher logged why).
int code_body(const sw::CipherMember &aes, const unsigned char *data, int data_len,
              const char *key, int encrypt_type, uint32_t &encrypted, unsigned char *&body,
              sw::OutBuffer &owner, int &body_len) {
    owner.reset();
    body = nullptr;
    if (encrypt_type != SSL_BODY_AES) {
        encrypted = 0;
        body = const_cast<unsigned char *>(data);  // never written through
        body_len = data_len;
        return 0;
    }
    encrypted = kMsgEncrypted;
    int out_len = 0;
    if (!sw::cipher_input_ok(aes, key, data, data_len) ||
        sw::run_cipher(aes, key, data, data_len, owner, out_len) != 0)
        return -1;
    body = owner.data();
    body_len = out_len;
    return 0;
}

uint32_t read_word(const unsigned char *p) {
    uint32_t w;
    std::memcpy(&w, p, sizeof w);  // heads need not be aligned
    return ZRT_Ntohl(w);
}

}  // namespace

namespace sw {
void set_sequence_counter(int32_t value) {
    SequenceCounter &c = sequence_counter();
    std::lock_guard<std::mutex> guard(c.mutex);
    c.value = value;
}
}  // namespace sw

int ssl_tcp_parser::EncryptMsg(const unsigned char *data, int data_len, const char *key,
                               int encrypt_type) {
    static const char kFn[] = "ssl_tcp_parser::EncryptMsg";
    if (data == nullptr || data_len <= 0) {
        SW_LOG_ERROR(kFn, "EncryptMsg parameter error. len:%d", data_len);
        return -1;
    }
    if (encrypt_type != 0 && (key == nullptr || key[0] == '\0')) {
        // Only a null or an empty key reaches this line: no key text is logged.
        SW_LOG_ERROR(kFn, "key parameter error. key:%s", key == nullptr ? "NULL" : key);
        return -1;
    }
    // A plain body is read where it is: the packet layout copies it once.
    if (code_body(sw::kAesEncrypt, data, data_len, key, encrypt_type, encrypted, req_body,
                  req_body_owner_, req_body_len) != 0)
        return -1;
    // A digest that cannot be computed leaves 32 zero bytes; the message
    // still goes out.
    char text[sw::kMd5HexLen + 1];
    if (sw::md5_hex(req_body, req_body_len, text, "ssl_md5_digest"))
        std::memcpy(req_md5, text, kMsgDigestSize);
    return 0;
}

const ssl_msg_head *ssl_tcp_parser::SetMsgHeadReq(uint32_t cmd, uint32_t extra) {
    const uint32_t len = static_cast<uint32_t>(req_body_len);
    req_head.flg = ZRT_Htonl(kMsgMagic);
    req_head.version = ZRT_Htonl(kMsgVersion);
    req_head.seq = ZRT_Htonl(next_sequence());
    req_head.reserved = 0;
    req_head.cmd = ZRT_Htonl(cmd);
    req_head.encrypted = ZRT_Htonl(encrypted);
    req_head.len = ZRT_Htonl(len);
    req_head.extra = ZRT_Htonl(extra == 0 ? 0u : len - extra);  // wraps by design
    return &req_head;
}

int ssl_tcp_parser::PacketSize() const {
    const long long n = static_cast<long long>(req_body_len) + kMsgFrameOverhead;
    return n > std::numeric_limits<int>::max() ? -1 : static_cast<int>(n);
}

long long ssl_tcp_parser::PacketSizeFor(int data_len, int encrypt_type) {
    const long long body =
        encrypt_type == SSL_BODY_AES ? sw::cipher_output_capacity(sw::kAesEncrypt, data_len)
                                     : static_cast<long long>(data_len);
    return body + kMsgFrameOverhead;
}

void ssl_tcp_parser::LayOutPacket(unsigned char *dst) const {
    // A plain body is the caller's, which may lie inside dst: it is moved
    // first, before the head and the digest are written around it.
    if (req_body_len > 0) std::memmove(dst + kMsgHeadSize, req_body, static_cast<size_t>(req_body_len));
    std::memcpy(dst, &req_head, kMsgHeadSize);
    std::memcpy(dst + kMsgHeadSize + req_body_len, req_md5, kMsgDigestSize);
}

int ssl_tcp_parser::SetMsgHeadRsp(const unsigned char *head) {
    static const char kFn[] = "ssl_tcp_parser::SetMsgHeadRsp";
    if (head == nullptr) {
        SW_LOG_ERROR(kFn, "SetMsgHeadRsp parameter error");
        return -1;
    }
    rsp_head.flg = read_word(head + 0);
    rsp_head.version = read_word(head + 4);
    rsp_head.seq = read_word(head + 8);
    rsp_head.cmd = read_word(head + 16);
    rsp_head.encrypted = read_word(head + 20);
    rsp_head.len = read_word(head + 24);
    rsp_head.extra = read_word(head + 28);
    if (rsp_head.flg == kMsgMagic && rsp_head.len <= kMsgMaxBody) return 0;
    SW_LOG_ERROR(kFn, "Rsp Head flg:0X%X(not is 0X%X) or len:%d > 1M", rsp_head.flg, kMsgMagic,
                 static_cast<int>(rsp_head.len));
    return -1;
}

int ssl_tcp_parser::DecryptMsg(const unsigned char *data, int data_len, const char *key,
                               int encrypt_type) {
    static const char kFn[] = "ssl_tcp_parser::DecryptMsg";
    if (data == nullptr || data_len <= 0) {
        SW_LOG_ERROR(kFn, "DecryptMsg parameter error len:%d", data_len);
        return -1;
    }
    if (encrypt_type != 0 && (key == nullptr || key[0] == '\0')) {
        SW_LOG_ERROR(kFn, "key parameter error key:%s", key == nullptr ? "NULL" : key);
        return -1;
    }
    // A plain body is read where it arrived: the receiver copies it out once.
    return code_body(sw::kAesDecrypt, data, data_len, key, encrypt_type, encrypted, rsp_body,
                     rsp_body_owner_, rsp_body_len);
}

int ssl_tcp_parser::DecodeReceivedBody(const unsigned char *body_and_digest, const char *key) {
    // The digest is kept for the record only: peers may send one they did
    // not compute, so it is never compared with the body.
    std::memcpy(rsp_md5, body_and_digest + rsp_head.len, kMsgDigestSize);
    return DecryptMsg(body_and_digest, static_cast<int>(rsp_head.len), key,
                      rsp_head.encrypted == kMsgEncrypted ? SSL_BODY_AES : SSL_BODY_PLAIN);
}
