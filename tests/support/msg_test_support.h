// Helpers for the packet tests: packets written word by word from their
// documented layout, log lines split into their fields, and buffers that
// end at an unreadable page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"

namespace msgtest {

// The eight head words as they go on the wire (most significant byte first).
struct WireHead {
    uint32_t flg = 0x9EBAACE9u;
    uint32_t version = 0x01000000u;
    uint32_t seq = 1;
    uint32_t reserved = 0;
    uint32_t cmd = 0;
    uint32_t encrypted = 0;
    uint32_t len = 0;
    uint32_t extra = 0;
};

std::string be32(uint32_t v);
uint32_t read_be32(const unsigned char *p);
// Head bytes, then body, then digest text, exactly as given.
std::string wire_packet(const WireHead &head, const std::string &body, const std::string &digest);

// Each captured line as "LEVEL function message", e.g.
// "ERROR ssl_parse_packet MSG buffer is not enough".
std::vector<std::string> log_entries(testsupport::LogCapture &log);

// A copy of some bytes whose last byte is followed by a page that cannot
// be read: any read past the end faults.
class GuardedBytes {
public:
    explicit GuardedBytes(const std::string &bytes);
    ~GuardedBytes();
    GuardedBytes(const GuardedBytes &) = delete;
    GuardedBytes &operator=(const GuardedBytes &) = delete;
    const unsigned char *data() const { return data_; }
    int size() const { return static_cast<int>(size_); }

private:
    void *map_ = nullptr;
    size_t map_len_ = 0;
    const unsigned char *data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace msgtest
