// The packet format: a 32-byte head, the encoded body, the MD5 text of the
// encoded body. One ssl_tcp_parser handles one message in one direction.
#pragma once

#include <cstdint>

#include "core/out_buffer.h"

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
    ssl_tcp_parser(const ssl_tcp_parser &) = delete;
    ssl_tcp_parser &operator=(const ssl_tcp_parser &) = delete;

    // ---- Sending side: EncryptMsg, then SetMsgHeadReq, then the layout.
    // encrypt_type 1 encrypts with AES; any other non-zero value still needs
    // a key and sends the body unchanged. 0 or -1 (line logged).
    int EncryptMsg(const unsigned char *data, int data_len, const char *key, int encrypt_type);
    // Builds req_head (network byte order) with the next sequence number.
    const ssl_msg_head *SetMsgHeadReq(uint32_t cmd, uint32_t extra);
    // The one packet layout of every sender (ssl_generate_packet and the
    // exchange). PacketSize: req_body_len + 64, or -1 when that does not fit
    // an int. LayOutPacket writes head, body, digest into dst, which holds at
    // least PacketSize() bytes.
    int PacketSize() const;
    // What PacketSize() will be once data_len bytes are encoded with
    // encrypt_type (AES pads to whole blocks), computed before any encoding,
    // not bounded by int.
    static long long PacketSizeFor(int data_len, int encrypt_type);
    void LayOutPacket(unsigned char *dst) const;

    // ---- Receiving side: SetMsgHeadRsp, then DecodeReceivedBody.
    // Fills rsp_head (host byte order) from 32 head bytes; -1 with a line on
    // a bad magic or a len above 1048576.
    int SetMsgHeadRsp(const unsigned char *head);
    int DecryptMsg(const unsigned char *data, int data_len, const char *key, int encrypt_type);
    // The one reading of a received body for every receiver (ssl_parse_packet
    // and the exchange). body_and_digest points at rsp_head.len body bytes
    // followed by 32 digest bytes, all readable (the caller checks the
    // length). Stores the digest in rsp_md5 without comparing it and decodes
    // the body, decrypting only when rsp_head.encrypted is 0xFFFFFFFF.
    // Returns DecryptMsg's result.
    int DecodeReceivedBody(const unsigned char *body_and_digest, const char *key);

    // A plain body is not copied: req_body and rsp_body then point at the
    // bytes given to EncryptMsg or DecryptMsg, which must outlive their use.
    // An AES body is the parser's own.
    uint32_t encrypted = 0;
    ssl_msg_head req_head{};  // network byte order
    char req_md5[kMsgDigestSize] = {};
    unsigned char *req_body = nullptr;
    int req_body_len = 0;
    ssl_msg_head rsp_head{};  // host byte order
    char rsp_md5[kMsgDigestSize] = {};
    unsigned char *rsp_body = nullptr;
    int rsp_body_len = 0;

private:
    // An AES body's bytes; empty while the body is the caller's.
    sw::OutBuffer req_body_owner_;
    sw::OutBuffer rsp_body_owner_;
};

namespace sw {
// Test hook, not exported: sets the process-wide sequence counter (the next
// head gets value + 1, or 0 after 0x7FFFFFFF).
void set_sequence_counter(int32_t value);
}  // namespace sw
