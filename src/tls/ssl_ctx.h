// ssl_ctx: the object behind a TLS context handle; owns one SSL_CTX.
#pragma once

#include <openssl/ssl.h>

#include "core/ossl_handle.h"

class ssl_ctx {
public:
    ssl_ctx() = default;
    ssl_ctx(const ssl_ctx &) = delete;
    ssl_ctx &operator=(const ssl_ctx &) = delete;

    // mode 0 client, 1 server; 0 or -1 (detail error 51 and its log line).
    // A client context trusts the roots load_client_trust names unless
    // system_roots is false (its maker sets the roots it needs itself).
    int ssl_create(int mode, bool system_roots = true);

    sw::SslCtxPtr ctx;
    bool server = false;  // made with mode 1
};
