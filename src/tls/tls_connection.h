// sw::TlsConnection: the object behind a TLS connection handle; owns one SSL
// over a socket that stays the caller's.
#pragma once

#include <memory>

#include <openssl/ssl.h>

#include "core/ossl_handle.h"

namespace sw {

// What a non-blocking TLS step came to.
enum class TlsStep { Done, WantRead, WantWrite, Failed };

class TlsConnection {
public:
    TlsConnection() = default;
    TlsConnection(const TlsConnection &) = delete;
    TlsConnection &operator=(const TlsConnection &) = delete;

    // 0 or -1. Offers `session` (may be null) for resumption; a server that
    // declines it runs a full handshake. With verify_ip, the certificate's
    // check (SSL_get_verify_result) also asks that it names this IP address.
    int connect(SSL_CTX *ctx, int sock, SSL_SESSION *session = nullptr,
                const char *verify_ip = nullptr);
    int accept(SSL_CTX *ctx, int sock);  // 0 or -1
    // The client handshake over a non-blocking socket, a step at a time:
    // begin_connect makes the SSL as connect does (0 or -1 after its lines);
    // each handshake_step goes as far as the socket lets it, Failed after
    // the lines and the detail error connect gives.
    int begin_connect(SSL_CTX *ctx, int sock, SSL_SESSION *session, const char *verify_ip);
    TlsStep handshake_step();
    // The lines and detail error (54, entry, time-out) of a handshake that
    // ran out of its time.
    void report_handshake_time_out();
    // After a write or read that gave 0: whether it waits for the socket to
    // take bytes (else for bytes to come).
    bool wants_write() const { return want_write_; }
    // Bytes written (> 0), 0 when the write would block, -1 on failure.
    int write(const void *buf, int len);
    // Bytes read (> 0), 0 when nothing can be read now, -2 on the peer's
    // close alert, -1 on any other failure.
    int read(void *buf, int len);
    // Sends the close alert; the peer's answer is not awaited.
    void close_notify();

    SslPtr ssl;

private:
    bool want_write_ = false;
};

// What ssl_connect does on a context, offering `session` (may be null): a
// connection after a finished client handshake, or null with the export's
// lines and detail error (20 when the object cannot be allocated). verify_ip
// as for TlsConnection::connect.
std::unique_ptr<TlsConnection> connect_tls(SSL_CTX *ctx, int sock, SSL_SESSION *session,
                                           const char *verify_ip = nullptr);

}  // namespace sw
