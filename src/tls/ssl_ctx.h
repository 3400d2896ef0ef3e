// ssl_ctx: the object behind a TLS context handle; owns one SSL_CTX.
#pragma once

#include <openssl/ssl.h>

class ssl_ctx {
public:
    ssl_ctx() = default;
    ~ssl_ctx();
    ssl_ctx(const ssl_ctx &) = delete;
    ssl_ctx &operator=(const ssl_ctx &) = delete;

    // mode 0 client, 1 server; 0 or -1 (detail error 51 and its log line).
    int ssl_create(int mode);

    SSL_CTX *ctx = nullptr;
};
