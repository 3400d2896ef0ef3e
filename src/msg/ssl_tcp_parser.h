// The packet format: a 32-byte head, the encoded body, the MD5 text of the
// encoded body. One ssl_tcp_parser handles one message in one direction.
#pragma once

#include <cstdint>

constexpr uint32_t kMsgMagic = 0x9EBAACE9u;
constexpr uint32_t kMsgVersion = 0x01000000u;
constexpr uint32_t kMsgEncrypted = 0xFFFFFFFFu;
constexpr uint32_t kMsgMaxBody = 1048576u;
constexpr int kMsgHeadSize = 32;
constexpr int kMsgDigestSize = 32;
constexpr int kMsgFrameOverhead = kMsgHeadSize + kMsgDigestSize;  // 64

struct ssl_msg_head {
    uint32_t flg;
    uint32_t version;
    uint32_t seq;
    uint32_t reserved;
    uint32_t cmd;
    uint32_t encrypted;
    uint32_t len;
    uint32_t extra;
};
static_assert(sizeof(ssl_msg_head) == kMsgHeadSize, "head is 32 bytes");

class ssl_tcp_parser {
public:
    ssl_tcp_parser() = default;
    ~ssl_tcp_parser();
    ssl_tcp_parser(const ssl_tcp_parser &) = delete;
    ssl_tcp_parser &operator=(const ssl_tcp_parser &) = delete;

    // Sending side.
    int EncryptMsg(const unsigned char *data, int data_len, const char *key, int encrypt_type);
    const ssl_msg_head *SetMsgHeadReq(uint32_t cmd, uint32_t extra);
    // Packet size (req_body_len + 64) and its layout into dst, which holds
    // at least that many bytes: head, body, digest.
    int PacketSize() const;
    void LayOutPacket(unsigned char *dst) const;

    // Receiving side.
    int SetMsgHeadRsp(const unsigned char *head);
    int DecryptMsg(const unsigned char *data, int data_len, const char *key, int encrypt_type);
    // Reads a received body of rsp_head.len bytes followed by its 32 digest
    // bytes: stores the digest (not compared) and decodes the body with
    // encrypt_type 1 when the head says 0xFFFFFFFF. Returns DecryptMsg's result.
    int DecodeReceivedBody(const unsigned char *body_and_digest, const char *key);

    uint32_t encrypted = 0;
    ssl_msg_head req_head{};  // network byte order
    char req_md5[kMsgDigestSize] = {};
    unsigned char *req_body = nullptr;
    int req_body_len = 0;
    ssl_msg_head rsp_head{};  // host byte order
    char rsp_md5[kMsgDigestSize] = {};
    unsigned char *rsp_body = nullptr;
    int rsp_body_len = 0;
};

namespace sw {
// Test hook: sets the process-wide sequence counter (the next head gets
// value + 1, or 0 after 0x7FFFFFFF).
void set_sequence_counter(int32_t value);
}  // namespace sw
