// Helpers for the packet tests: log lines split into their fields, and
// buffers that end at an unreadable page (packets: packet_head.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "packet_head.h"
#include "test_support.h"

namespace msgtest {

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

// A readable mapping of INT_MAX zero bytes that reserves no memory: a body
// for requests whose packet no longer fits an int. Only pages that are
// read get mapped (the one zero page), nothing is ever written.
class HugeBody {
public:
    HugeBody();
    ~HugeBody();
    HugeBody(const HugeBody &) = delete;
    HugeBody &operator=(const HugeBody &) = delete;
    unsigned char *data() const { return static_cast<unsigned char *>(map_); }

private:
    void *map_ = nullptr;
};

}  // namespace msgtest
