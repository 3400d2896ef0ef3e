// IP addresses from text, the one parser of the library and of its tool
// (which compiles this file in), and socket addresses for both platforms
// (sockaddr_in and sockaddr_in6 have the same fields on each): made from
// text, and their parts. Nothing here calls the rest of the runtime layer.
#include "zrt/zrt.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>
#include <string>

static_assert(sizeof(sockaddr_in6) <= sizeof(ZRT_SockAddr), "address record too small");
static_assert(AF_INET == ZRT_AF_INET && AF_INET6 == ZRT_AF_INET6, "address families");

int ZRT_AddrFamily(const ZRT_SockAddr *addr) {
    uint16_t family;  // the first member of both socket addresses
    std::memcpy(&family, addr->bytes, sizeof family);
    return family;
}

int ZRT_AddrLength(const ZRT_SockAddr *addr) {
    return ZRT_AddrFamily(addr) == AF_INET6 ? static_cast<int>(sizeof(sockaddr_in6))
                                            : static_cast<int>(sizeof(sockaddr_in));
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four decimal parts of 0-255, no leading zeros (which some readers take
// for octal), in s[0, n).
bool parse_ipv4(const char *s, size_t n, unsigned char *out) {
    size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= n || s[at] != '.') return false;
            ++at;
        }
        const size_t start = at;
        unsigned value = 0;
        while (at < n && is_digit(s[at]) && at - start < 3) value = value * 10 + (s[at++] - '0');
        const size_t len = at - start;
        if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return false;
        out[part] = static_cast<unsigned char>(value);
    }
    return at == n;
}

// Groups of 1-4 hex digits separated by ':' (the last two may be written as
// dotted IPv4); one "::" stands for one or more zero groups.
bool parse_ipv6(const char *s, size_t n, unsigned char *out) {
    unsigned char head[16], tail[16];
    size_t head_len = 0, tail_len = 0;  // bytes
    bool gap = false;
    size_t at = 0;
    if (n >= 2 && s[0] == ':' && s[1] == ':') {
        gap = true;
        at = 2;
        if (at == n) {
            std::memset(out, 0, 16);
            return true;
        }
    } else if (n > 0 && s[0] == ':') {
        return false;
    }
    for (;;) {
        unsigned char *bytes = gap ? tail : head;
        size_t &len = gap ? tail_len : head_len;
        // A dotted IPv4 ends the address.
        size_t next_colon = at;
        while (next_colon < n && s[next_colon] != ':') ++next_colon;
        if (next_colon == n && std::memchr(s + at, '.', n - at) != nullptr) {
            if (head_len + tail_len + 4 > 16 || !parse_ipv4(s + at, n - at, bytes + len))
                return false;
            len += 4;
            break;
        }
        unsigned value = 0;
        size_t digits = 0;
        while (at < n && digits < 5 && hex_value(s[at]) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_value(s[at++]));
            ++digits;
        }
        if (digits == 0 || digits > 4 || head_len + tail_len + 2 > 16) return false;
        bytes[len++] = static_cast<unsigned char>(value >> 8);
        bytes[len++] = static_cast<unsigned char>(value);
        if (at == n) break;
        if (s[at] != ':') return false;
        ++at;
        if (at < n && s[at] == ':') {
            if (gap) return false;  // a second "::"
            gap = true;
            ++at;
            if (at == n) break;
        } else if (at == n) {
            return false;  // a single ':' at the end
        }
    }
    if (gap ? head_len + tail_len > 14 : head_len != 16) return false;
    std::memset(out, 0, 16);
    std::memcpy(out, head, head_len);
    std::memcpy(out + 16 - tail_len, tail, tail_len);
    return true;
}

// A scope of decimal digits only, 1 to 2^32-1; 0 when it is not one.
uint32_t numeric_scope(const char *text) {
    if (*text == '\0') return 0;
    uint64_t v = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return 0;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        if (v > 0xFFFFFFFFu) return 0;
    }
    return static_cast<uint32_t>(v);
}

// The interface a scope names, 0 for none. Windows names a scope by its
// interface number only, as ipconfig shows it.
uint32_t scope_index(const char *text) {
    const uint32_t n = numeric_scope(text);
#if defined(_WIN32)
    return n;
#else
    return n != 0 ? n : static_cast<uint32_t>(if_nametoindex(text));
#endif
}

const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

}  // namespace

bool ZRT_ParseIp(const char *text, ZRT_IpAddress *out) {
    *out = ZRT_IpAddress();
    if (text == nullptr) return false;
    const size_t n = std::strlen(text);
    if (std::memchr(text, ':', n) == nullptr) return parse_ipv4(text, n, out->bytes);
    const char *percent = static_cast<const char *>(std::memchr(text, '%', n));
    const size_t addr_len = percent != nullptr ? static_cast<size_t>(percent - text) : n;
    if (!parse_ipv6(text, addr_len, out->bytes)) return false;
    if (std::memcmp(out->bytes, kMappedPrefix, sizeof kMappedPrefix) == 0) {
        // The same device as its IPv4 address; a scope means nothing to it.
        std::memmove(out->bytes, out->bytes + 12, 4);
        std::memset(out->bytes + 4, 0, 12);
        if (percent != nullptr && percent[1] == '\0') return false;
        return true;
    }
    out->v6 = true;
    if (percent == nullptr) return true;
    const char *scope = percent + 1;
    if (*scope == '\0' || std::strpbrk(scope, "%/[] \t") != nullptr) return false;
    out->scope = scope_index(scope);
    if (out->scope == 0) {
        if (numeric_scope(scope) == 0 && is_digit(*scope)) return false;  // "0", or too large
        out->scope_name = scope;
    }
    return true;
}

std::string ZRT_InterfaceName(uint32_t index) {
#if defined(_WIN32)
    (void)index;
    return std::string();
#else
    char name[IF_NAMESIZE + 1] = {};
    return index != 0 && if_indextoname(index, name) != nullptr ? std::string(name) : std::string();
#endif
}

namespace {

void fill_addr(const ZRT_IpAddress &ip, int port, ZRT_SockAddr *addr) {
    std::memset(addr, 0, sizeof *addr);
    if (!ip.v6) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(port));
        std::memcpy(&sin.sin_addr, ip.bytes, 4);
        std::memcpy(addr->bytes, &sin, sizeof sin);
        return;
    }
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&sin6.sin6_addr, ip.bytes, 16);
    sin6.sin6_scope_id = ip.scope;
    std::memcpy(addr->bytes, &sin6, sizeof sin6);
}

}  // namespace

int ZRT_MakeAddr(const char *ip, int port, ZRT_SockAddr *addr) {
    if (addr == nullptr) return -1;
    std::memset(addr, 0, sizeof *addr);
    ZRT_IpAddress parsed;
    if (!ZRT_ParseIp(ip, &parsed) || !parsed.scope_name.empty()) return -1;
    fill_addr(parsed, port, addr);
    return 0;
}

int ZRT_MakeAddrByString(int af, const char *ip, int port, ZRT_SockAddr *addr) {
    if (addr == nullptr || ip == nullptr) return -1;
    std::memset(addr, 0, sizeof *addr);
    const bool has_colon = std::strchr(ip, ':') != nullptr;
    if ((af == AF_INET && has_colon) || (af == AF_INET6 && !has_colon) ||
        (af != AF_INET && af != AF_INET6))
        return -1;
    ZRT_IpAddress parsed;
    if (!ZRT_ParseIp(ip, &parsed) || !parsed.scope_name.empty()) return -1;
    if (af == AF_INET6 && !parsed.v6) {
        // Asked for IPv6: the mapped address as written.
        parsed.v6 = true;
        std::memmove(parsed.bytes + 12, parsed.bytes, 4);
        std::memcpy(parsed.bytes, kMappedPrefix, sizeof kMappedPrefix);
        parsed.scope = 0;
    }
    fill_addr(parsed, port, addr);
    return 0;
}

ZRT_AddrParts ZRT_GetAddrParts(const ZRT_SockAddr *addr) {
    ZRT_AddrParts parts;
    if (ZRT_AddrFamily(addr) == AF_INET6) {
        sockaddr_in6 sin6;
        std::memcpy(&sin6, addr->bytes, sizeof sin6);
        parts.v6 = true;
        parts.port = sin6.sin6_port;
        std::memcpy(parts.ipv6, &sin6.sin6_addr, sizeof parts.ipv6);
        parts.scope = sin6.sin6_scope_id;
    } else {
        sockaddr_in sin;
        std::memcpy(&sin, addr->bytes, sizeof sin);
        parts.port = sin.sin_port;
        std::memcpy(&parts.ipv4, &sin.sin_addr, sizeof parts.ipv4);
    }
    return parts;
}
