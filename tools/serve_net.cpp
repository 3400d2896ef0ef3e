/*
 * Turns address text into a socket address, opens the listening socket on it, gives accepted peers
 * a tag and a printable name, and fits the descriptor limit to the connection count. What
 * parse_address fills in has the form open_listener takes. Nothing is kept here between calls: the
 * hash key comes from the caller, so a peer's tag stays the same only under the same key.
 */
#include "serve_net.h"

#include "common.h"
#include "zrt/zrt.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

namespace tool {

bool parse_address(const std::string &text, int port, sockaddr_storage *out, socklen_t *len) {
    ZRT_SockAddr addr;
    // c_str() ends at the first NUL, so text with one inside would otherwise be accepted for its
    // leading part alone.
    if (text.find('\0') != std::string::npos || ZRT_MakeAddr(text.c_str(), port, &addr) != 0)
        return false;
    *len = static_cast<socklen_t>(ZRT_AddrLength(&addr));
    std::memcpy(out, addr.bytes, *len);
    return true;
}

int open_listener(const sockaddr_storage &addr, socklen_t len, const std::string &shown_as,
                  int *port, std::string *error) {
    const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    // The message is built before the call, so close() cannot change the errno it reports.
    auto fail = [&](const std::string &what) {
        *error = what;
        ::close(fd);
        return -1;
    };
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // `--bind ::` takes IPv4 clients too, whatever the system's default.
    if (addr.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&addr), len) != 0) {
        std::string why = "cannot bind " + shown_as + ": " + std::strerror(errno);
        if (errno == EADDRINUSE) why += " (another program listens there; --port 0 picks a free port)";
        return fail(why);
    }
    // With port 0 the system picks the port at bind, so it is read back from the socket.
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &bound_len);
    *port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(bound).sin6_port
                                              : reinterpret_cast<sockaddr_in &>(bound).sin_port);
    if (::listen(fd, SOMAXCONN) != 0) return fail(std::string("listen: ") + std::strerror(errno));
    return fd;
}

Peer peer_of(const sockaddr_storage &ss, uint64_t hash_key) {
    Peer p;
    char ip[INET6_ADDRSTRLEN] = "?";
    if (ss.ss_family == AF_INET6) {
        const auto &a = reinterpret_cast<const sockaddr_in6 &>(ss);
        const unsigned char *b = a.sin6_addr.s6_addr;
        const std::string port = std::to_string(ntohs(a.sin6_port));
        // The last four bytes are the IPv4 address: 0a 00 00 05 gives tag 0x0a000005, as it would
        // on an IPv4 socket.
        if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
            p.tag = be32(b + 12);
            ::inet_ntop(AF_INET, b + 12, ip, sizeof ip);
            p.name = std::string(ip) + ":" + port;
        } else {
            // Port and scope stay out of the hash, so all connections from one address share a
            // tag.
            uint64_t h = 1469598103934665603ull ^ hash_key;
            for (int i = 0; i < 16; ++i) h = (h ^ b[i]) * 1099511628211ull;
            h ^= h >> 29;
            // Folds both halves into 32 bits; the low bit is set, so this tag is never 0.
            p.tag = static_cast<uint32_t>(h ^ (h >> 32)) | 1u;
            ::inet_ntop(AF_INET6, &a.sin6_addr, ip, sizeof ip);
            p.name = "[" + std::string(ip) + "]:" + port;
        }
    } else {
        const auto &a = reinterpret_cast<const sockaddr_in &>(ss);
        p.tag = ntohl(a.sin_addr.s_addr);
        ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
        p.name = std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
    }
    return p;
}

// Every held connection is a descriptor.
int fit_descriptor_limit(int max_connections, long spare) {
    rlimit lim{};
    const rlim_t need = static_cast<rlim_t>(max_connections) + static_cast<rlim_t>(spare);
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= need) return max_connections;
    lim.rlim_cur = lim.rlim_max < need ? lim.rlim_max : need;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ::getrlimit(RLIMIT_NOFILE, &lim);
    // The limit was read again, so a refused raise shows here too.
    if (lim.rlim_cur >= need) return max_connections;
    // Limit 1024, spare 64: 960 connections fit. Signed, so a limit below spare goes negative and
    // yields 1.
    const long room = static_cast<long>(lim.rlim_cur) - spare;
    const int fit = room > 1 ? static_cast<int>(room) : 1;
    message("sealwire serve: the descriptor limit is %ld: at most %d connections",
            static_cast<long>(lim.rlim_cur), fit);
    return fit;
}

}  // namespace tool
