// Byte helpers shared by the Linux and the Windows tests (header-only, so
// the Windows build takes it without the Linux support library).
#pragma once

#include <cstddef>
#include <string>

namespace testbytes {

inline std::string to_hex(const void *data, size_t len) {
    static const char digits[] = "0123456789abcdef";
    const auto *p = static_cast<const unsigned char *>(data);
    std::string s;
    s.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline std::string to_hex(const std::string &bytes) { return to_hex(bytes.data(), bytes.size()); }

inline std::string from_hex(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Deterministic bytes that differ by seed: the same on every platform.
inline std::string pattern_bytes(size_t len, unsigned seed = 1) {
    std::string s(len, '\0');
    unsigned x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < len; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>((x >> 16) & 0xFF);
    }
    return s;
}

}  // namespace testbytes
