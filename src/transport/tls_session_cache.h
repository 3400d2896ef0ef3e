// What repeated TLS exchanges share: one client context, and the sessions
// of the servers they talked to, so that the next exchange with the same
// address and port resumes instead of running a full handshake.
#pragma once

#include <cstddef>
#include <cstdint>

#include <memory>

#include <openssl/ssl.h>

#include "tls/ssl_ctx.h"

namespace sw {

// Sessions kept at most; the one used longest ago goes first.
constexpr size_t kMaxCachedSessions = 256;

// A reference to the one client context of the exchanges, made at first
// use as ssl_create(0) makes it, with the roots, version and certificate
// the TLS settings give. Null on failure, with the line and detail
// error ssl_create leaves.
std::unique_ptr<ssl_ctx> acquire_exchange_ctx();

// The key of an IPv4 address and port.
uint64_t session_key(uint32_t ip_network_order, uint16_t port_network_order);

// A new reference to the session kept for key, or null.
SSL_SESSION *find_session(uint64_t key);
// Keeps a resumable session for key (a reference of its own), replacing
// the one kept before.
void store_session(uint64_t key, SSL_SESSION *session);

// Drops every session and the context (exchanges running keep their
// reference); the last ssl_uninit calls it, and tests.
void stop_exchange_tls();

// Test hook: the number of sessions kept.
size_t cached_session_count();

}  // namespace sw
