// ssl_socket: the object behind a TLS connection handle; owns one SSL over a
// socket that stays the caller's.
#pragma once

#include <memory>

#include <openssl/ssl.h>

#include "core/ossl_handle.h"

class ssl_socket {
public:
    ssl_socket() = default;
    ssl_socket(const ssl_socket &) = delete;
    ssl_socket &operator=(const ssl_socket &) = delete;

    // 0 or -1. Offers `session` (may be null) for resumption; a server that
    // declines it runs a full handshake. With verify_ip, the certificate's
    // check (SSL_get_verify_result) also asks that it names this IP address.
    int ssl_connect(SSL_CTX *ctx, int sock, SSL_SESSION *session = nullptr,
                    const char *verify_ip = nullptr);
    int ssl_accept(SSL_CTX *ctx, int sock);   // 0 or -1
    // Bytes written (> 0), 0 when the write would block, -1 on failure.
    int ssl_send(const void *buf, int len);
    // Bytes read (> 0), 0 when nothing can be read now, -2 on the peer's
    // close alert, -1 on any other failure.
    int ssl_recv(void *buf, int len);
    // Sends the close alert; the peer's answer is not awaited.
    void close_notify();

    sw::SslPtr ssl;
};

namespace sw {
// What ssl_connect does on a context, offering `session` (may be null): a
// connection after a finished client handshake, or null with the export's
// lines and detail error (20 when the object cannot be allocated). verify_ip
// as for ssl_socket::ssl_connect.
std::unique_ptr<ssl_socket> connect_tls(SSL_CTX *ctx, int sock, SSL_SESSION *session,
                                        const char *verify_ip = nullptr);
}  // namespace sw
