// sw::TlsContext: the object behind a TLS context handle; owns one SSL_CTX.
#pragma once

#include <openssl/ssl.h>

#include "core/ossl_handle.h"

namespace sw {

// The function name its failure lines carry (the log format fixes it).
constexpr char kTlsContextCreateLogName[] = "ssl_ctx::ssl_create";

class TlsContext {
public:
    TlsContext() = default;
    TlsContext(const TlsContext &) = delete;
    TlsContext &operator=(const TlsContext &) = delete;

    // mode 0 client, 1 server; 0 or -1 (detail error 51 and its log line;
    // 20 when SEALWIRE_TLS_GROUPS was refused).
    // A client context trusts the roots load_client_trust names unless
    // system_roots is false (its maker sets the roots it needs itself).
    int create(int mode, bool system_roots = true);

    SslCtxPtr ctx;
    bool server = false;  // made with mode 1
};

}  // namespace sw
