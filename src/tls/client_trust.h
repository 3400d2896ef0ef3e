// The roots a TLS client context trusts, set when the context is made.
#pragma once

#include <openssl/ssl.h>

namespace sw {

// Windows: the system ROOT store, plus SSL_CERT_FILE (a PEM bundle) and
// SSL_CERT_DIR (hashed folders) read from the process environment now.
// Elsewhere: OpenSSL's default locations (the same variables, else the
// system folder). A failing source is skipped and leaves no queue entry.
void load_client_trust(SSL_CTX *ctx);

// Drops the roots parsed from the Windows store (nothing elsewhere); the
// last ssl_uninit calls it.
void stop_client_trust();

}  // namespace sw
