#include "tls/client_trust.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#if defined(_WIN32)
#include <string>

#include "core/ossl_handle.h"
#include "zrt/zrt.h"
#endif

namespace sw {

#if defined(_WIN32)
namespace {

void add_root(const unsigned char *der, size_t len, void *store) {
    const unsigned char *p = der;
    OsslPtr<X509, X509_free> cert(d2i_X509(nullptr, &p, static_cast<long>(len)));
    if (cert != nullptr) X509_STORE_add_cert(static_cast<X509_STORE *>(store), cert.get());
}

}  // namespace

// OpenSSL's default locations would be the compiled-in folder, and its
// environment reads go through the C runtime's copy, which misses what a
// host set with SetEnvironmentVariable.
void load_client_trust(SSL_CTX *ctx) {
    X509_STORE *store = SSL_CTX_get_cert_store(ctx);
    ERR_set_mark();
    ZRT_ForEachSystemRootCert(add_root, store);
    std::string path;
    if (ZRT_GetEnv("SSL_CERT_FILE", &path)) X509_STORE_load_file(store, path.c_str());
    if (ZRT_GetEnv("SSL_CERT_DIR", &path)) X509_STORE_load_path(store, path.c_str());
    ERR_pop_to_mark();
}
#else
void load_client_trust(SSL_CTX *ctx) { SSL_CTX_set_default_verify_paths(ctx); }
#endif

}  // namespace sw
