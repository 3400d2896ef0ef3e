// ssl_socket: the object behind a TLS connection handle; owns one SSL over a
// socket that stays the caller's.
#pragma once

#include <openssl/ssl.h>

class ssl_socket {
public:
    ssl_socket() = default;
    ~ssl_socket();
    ssl_socket(const ssl_socket &) = delete;
    ssl_socket &operator=(const ssl_socket &) = delete;

    // 0 or -1. Offers `session` (may be null) for resumption; a server that
    // declines it runs a full handshake.
    int ssl_connect(SSL_CTX *ctx, int sock, SSL_SESSION *session = nullptr);
    int ssl_accept(SSL_CTX *ctx, int sock);   // 0 or -1
    // Bytes written (> 0), 0 when the write would block, -1 on failure.
    int ssl_send(const void *buf, int len);
    // Bytes read (> 0), 0 when nothing can be read now, -2 on the peer's
    // close alert, -1 on any other failure.
    int ssl_recv(void *buf, int len);

    SSL *ssl = nullptr;
};

namespace sw {
// What ssl_connect does for a context handle, offering `session` (may be
// null): the connection handle, or null with the export's detail error.
void *connect_tls_client(void *hssl_ctx, int sock, SSL_SESSION *session);
}  // namespace sw
