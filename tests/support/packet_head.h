// Packets as they go on the wire, built here from their documented layout
// (eight big-endian head words, body, 32 characters of MD5 text) with an
// independent MD5, never with the library.
#pragma once

#include <cstdint>
#include <string>

namespace testsupport {

constexpr uint32_t kMagic = 0x9EBAACE9u;

// The eight head words in host order; encode_head writes them big-endian.
struct PacketHead {
    uint32_t flg = kMagic;
    uint32_t version = 0x01000000u;
    uint32_t seq = 0;
    uint32_t reserved = 0;
    uint32_t cmd = 0;
    uint32_t encrypted = 0;
    uint32_t len = 0;
    uint32_t extra = 0;
};

std::string be32(uint32_t v);
uint32_t read_be32(const unsigned char *p);
std::string encode_head(const PacketHead &head);
PacketHead decode_head(const std::string &bytes);  // the first 32 bytes
std::string md5_hex(const std::string &data);      // lowercase hex text
// Head (its len set to body.size()), body and the body's MD5 text.
std::string make_packet(PacketHead head, const std::string &body);
// Head bytes, then body, then digest text, exactly as given.
std::string wire_packet(const PacketHead &head, const std::string &body, const std::string &digest);

}  // namespace testsupport
