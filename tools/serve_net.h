// The sockets of `sealwire serve`: numeric addresses, the one listening
// socket the loops share, accepted peers as the limits count them, and the
// descriptors the held connections need.
#pragma once

#include <cstdint>
#include <string>
#include <sys/socket.h>

namespace tool {

// A numeric address (IPv4, or IPv6 with an optional %scope) for bind.
bool parse_address(const std::string &text, int port, sockaddr_storage *out, socklen_t *len);

// A non-blocking socket bound to addr and listening, or -1 with *error
// set; *port is the port it got. `shown_as` names the address in errors.
int open_listener(const sockaddr_storage &addr, socklen_t len, const std::string &shown_as,
                  int *port, std::string *error);

// A client as the limits count it: an IPv4 address is its own tag (IPv4
// clients of an IPv6 socket included); an IPv6 address is hashed to 32 bits
// with a key of the process, so that two addresses share a budget only by a
// chance no client can aim at.
struct Peer {
    uint32_t tag = 0;
    std::string name;  // address:port, IPv6 in brackets
};
Peer peer_of(const sockaddr_storage &ss, uint64_t hash_key);

// Raises the soft descriptor limit to what max_connections connections and
// `spare` more need. The connections that fit where the hard limit is
// lower (said on the message channel), else max_connections.
int fit_descriptor_limit(int max_connections, long spare);

}  // namespace tool
