// The TLS server side of `sealwire serve`, on OpenSSL itself: the library's
// ssl_accept needs a blocking socket, and a handshake that blocks holds a
// thread while it waits for its client. Here every step returns at once
// and tells what it waits for, so that the event loops drive handshakes,
// reads and writes from epoll like plain sockets.
#pragma once

#include "ossl_handle.h"

#include <cstddef>
#include <string>

namespace tool {

// A context set up as the library's server context is (OpenSSL's default
// protocol versions and ciphers, session tickets, no pass phrase asked, the
// chain of the PEM file, SSLKEYLOGFILE), and, with a client CA file, asking
// for a client certificate that verifies against it. Null with *error set.
sw::SslCtxPtr make_tls_server_context(const std::string &cert, const std::string &key,
                                      const std::string &client_ca, std::string *error);

// A server-side connection over the non-blocking socket fd, or null.
// Writes go out with MSG_NOSIGNAL: a client that has gone raises no SIGPIPE.
sw::SslPtr new_tls_connection(SSL_CTX *ctx, int fd);

enum class TlsStep {
    done,    // the handshake is finished; or n bytes were read or written
    wait,    // the socket would block: try again at its next event
    closed,  // the client ended the connection (close notice or EOF)
    failed,  // *detail says why
};

// One more step of the handshake.
TlsStep tls_handshake(SSL *ssl, std::string *detail);
// Reads up to len bytes into buf; *n is what was read.
TlsStep tls_read(SSL *ssl, void *buf, size_t len, size_t *n, std::string *detail);
// Writes all len bytes or none; a wait must be retried with the same bytes.
TlsStep tls_write(SSL *ssl, const void *buf, size_t len, std::string *detail);
// Sends the close notice if the socket takes it; never waits.
void tls_close_notify(SSL *ssl);

// After the handshake: the protocol version and the key-exchange group as
// the log names them, "1.3 group=x25519" (the group as OpenSSL names it;
// "none" where the exchange had none, as with an RSA key exchange).
std::string tls_negotiated(SSL *ssl);

// Where a handshake that was cut stood, for the log.
std::string tls_waiting_detail(SSL *ssl);
// The one-line subject of the client's certificate ("" without one), in the
// form ssl_get_peer_subject gives.
std::string tls_peer_subject(SSL *ssl);

}  // namespace tool
