/*
 * Builds and parses packets byte by byte, without relying on the host's byte order. The head is
 * eight 32-bit words, 32 bytes in all, and the encoder and decoder must keep the same word order.
 */
#include "packet_head.h"

#include <stdexcept>

#include <openssl/evp.h>

#include "test_support.h"

namespace testsupport {

std::string be32(uint32_t v) {
    std::string s(4, '\0');
    s[0] = static_cast<char>(v >> 24);
    s[1] = static_cast<char>(v >> 16);
    s[2] = static_cast<char>(v >> 8);
    s[3] = static_cast<char>(v);
    return s;
}

uint32_t read_be32(const unsigned char *p) {
    // Widening before the shift keeps a first byte of 0x80 or more out of a signed int's sign bit.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

std::string encode_head(const PacketHead &h) {
    std::string s;
    for (uint32_t v : {h.flg, h.version, h.seq, h.reserved, h.cmd, h.encrypted, h.len, h.extra})
        s += be32(v);
    return s;
}

PacketHead decode_head(const std::string &b) {
    if (b.size() < 32) throw std::invalid_argument("head shorter than 32 bytes");
    const auto *p = reinterpret_cast<const unsigned char *>(b.data());
    PacketHead h;
    h.flg = read_be32(p);
    h.version = read_be32(p + 4);
    h.seq = read_be32(p + 8);
    h.reserved = read_be32(p + 12);
    h.cmd = read_be32(p + 16);
    h.encrypted = read_be32(p + 20);
    h.len = read_be32(p + 24);
    h.extra = read_be32(p + 28);
    return h;
}

std::string md5_hex(const std::string &data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
    // MD5 sets n to 16, which becomes 32 hex characters.
    return to_hex(md, n);
}

std::string make_packet(PacketHead head, const std::string &body) {
    // head is a copy, so the caller's len stays as it was. A body of "abc" gives len 3 and a
    // packet of 32 + 3 + 32 = 67 bytes.
    head.len = static_cast<uint32_t>(body.size());
    return encode_head(head) + body + md5_hex(body);
}

std::string wire_packet(const PacketHead &head, const std::string &body, const std::string &digest) {
    return encode_head(head) + body + digest;
}

}  // namespace testsupport
