// Socket addresses for both platforms (sockaddr_in and sockaddr_in6 have
// the same fields on each): from text (the dotted IPv4 form and IPv6
// literals with an optional scope), their parts, and a TCP socket for them.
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

}  // namespace

int ZRT_MakeAddrByString(int af, const char *ip, int port, ZRT_SockAddr *addr) {
    if (addr == nullptr || ip == nullptr) return -1;
    if (af == AF_INET) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(port));
        const int ok = inet_pton(AF_INET, ip, &sin.sin_addr);
        std::memcpy(addr->bytes, &sin, sizeof sin);
        return ok == 1 ? 0 : -1;
    }
    if (af != AF_INET6) return -1;
    // The longest IPv6 text is 45 characters; a scope follows a '%'.
    char text[48];
    const char *scope = std::strchr(ip, '%');
    const size_t len = scope != nullptr ? static_cast<size_t>(scope - ip) : std::strlen(ip);
    if (len >= sizeof text) return -1;
    std::memcpy(text, ip, len);
    text[len] = '\0';
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, text, &sin6.sin6_addr) != 1) return -1;
    if (scope != nullptr) {
        sin6.sin6_scope_id = scope_index(scope + 1);
        if (sin6.sin6_scope_id == 0) return -1;
    }
    std::memcpy(addr->bytes, &sin6, sizeof sin6);
    return 0;
}

int ZRT_CreateTcpSocket(const ZRT_SockAddr *addr) {
    return ZRT_CreateSocket(ZRT_AddrFamily(addr), SOCK_STREAM, IPPROTO_TCP);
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
