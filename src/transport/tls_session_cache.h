// What repeated TLS exchanges share: one client context, and the sessions
// of the servers they talked to, so that the next exchange with the same
// address and port resumes instead of running a full handshake.
#pragma once

#include <cstddef>
#include <cstdint>

#include <memory>

#include <openssl/ssl.h>

#include "core/ossl_handle.h"
#include "tls/tls_context.h"

namespace sw {

struct TlsPolicy;

// Sessions kept at most; the one used longest ago goes first.
constexpr size_t kMaxCachedSessions = 256;

// A reference to the one client context of the exchanges, made at first
// use as ssl_create(0) makes it, with the roots, version and certificate
// the policy gives (the exchange's own). Null on failure, with the line and detail
// error ssl_create leaves.
std::unique_ptr<TlsContext> acquire_exchange_ctx(const TlsPolicy &policy);

// A server's address and port, exactly: IPv4 keys are one word (what
// session_key gives), IPv6 keys carry their 16 bytes, scope and port.
struct SessionKey {
    uint64_t words[3];
    // An IPv4 key from session_key(): no IPv6 key equals one.
    SessionKey(uint64_t ipv4_key = 0) : words{0, 0, ipv4_key} {}  // NOLINT: implicit on purpose
    bool operator==(const SessionKey &other) const {
        return words[0] == other.words[0] && words[1] == other.words[1] &&
               words[2] == other.words[2];
    }
};

// The key of an IPv4 address and port.
uint64_t session_key(uint32_t ip_network_order, uint16_t port_network_order);
// The key of an IPv6 address (16 bytes, network order), scope and port.
SessionKey session_key_v6(const unsigned char *address, uint32_t scope,
                          uint16_t port_network_order);

// A reference of the caller's own to the session kept for key, or null.
SessionPtr find_session(const SessionKey &key);
// Keeps a resumable session for key (a reference of its own), replacing
// the one kept before. made_with is the context of the connection the
// session comes from: a session of a context from before the last stop
// (made under the settings of then) is dropped, so that sessions of old
// settings never meet new ones.
void store_session(const SessionKey &key, SSL_SESSION *session, const SSL_CTX *made_with);

// Drops every session and the context (exchanges running keep their
// reference); the last ssl_uninit calls it, and tests.
void stop_exchange_tls();

// Test hook: the number of sessions kept.
size_t cached_session_count();

}  // namespace sw
