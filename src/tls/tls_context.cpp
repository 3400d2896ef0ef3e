#include "tls/tls_context.h"

#include <memory>
#include <utility>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "core/boundary_guard.h"
#include "core/detail_error.h"
#include "core/handle_registry.h"
#include "core/log.h"
#include "core/ossl_handle.h"
#include "sealwire.h"
#include "tls/client_trust.h"
#include "tls/key_log.h"
#include "tls/tls_error.h"
#include "zrt/zrt.h"

namespace {

// A library call has no console to ask: an encrypted key file must fail
// at once instead of waiting for a pass phrase on the terminal.
int refuse_passphrase(char *, int, int, void *) { return -1; }

// A file an export cannot read: the parameter-error line of function, and
// the reason queued as a failed load leaves it.
int refuse_file(const char *function, const char *path) {
    ERR_raise_data(ERR_LIB_SSL, ERR_R_PASSED_INVALID_ARGUMENT, "not a readable regular file: %s",
                   path);
    return sw::refuse(function, -1);
}

// Names the server's own sessions: a client that resumes one after the
// server began asking for certificates would otherwise be refused.
const unsigned char kSessionContext[] = "sealwire server";

}  // namespace

int sw::TlsContext::create(int mode, bool system_roots) {
    const SSL_METHOD *method = nullptr;
    if (mode == 0) method = TLS_client_method();
    else if (mode == 1) method = TLS_server_method();
    if (method != nullptr) ctx.reset(SSL_CTX_new(method));
    if (ctx == nullptr) {
        sw::report_tls_failure(sw::kTlsContextCreateLogName, "SSL_CTX_new", SSL_DETAIL_CTX_NEW);
        return -1;
    }
    SSL_CTX_set_default_passwd_cb(ctx.get(), refuse_passphrase);
    sw::key_log_attach(ctx.get());  // only when SSLKEYLOGFILE is set
    server = mode == 1;
    if (mode == 0) {
        // The peer's chain is verified against the roots load_client_trust
        // names. The handshake goes on whatever the outcome; ssl_verify_cert
        // consults the result.
        if (system_roots) sw::load_client_trust(ctx.get());
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    }
    return 0;
}

using sw::TlsContext;

extern "C" SEALWIRE_API void *SEALWIRE_CALL ssl_create(int mode) try {
    auto obj = std::make_unique<TlsContext>();  // without memory: refused at the boundary
    if (obj->create(mode) != 0) return nullptr;
    return sw::hand_out_handle(std::move(obj), sw::HandleKind::TlsContext);
} catch (...) {
    return sw::failed_at_boundary<void *>(__func__, nullptr);
}

extern "C" SEALWIRE_API int SEALWIRE_CALL ssl_destroy(void *hssl_ctx) try {
    // The object frees its SSL_CTX.
    if (!sw::destroy_handle<TlsContext>(hssl_ctx, sw::HandleKind::TlsContext))
        return sw::refuse(__func__, -1);
    return 0;
} catch (...) {
    return sw::failed_at_boundary(__func__, -1);
}

extern "C" SEALWIRE_API int SEALWIRE_CALL ssl_set_cert(void *hssl_ctx, const char *cert_file,
                                                       int cert_type, const char *key_file,
                                                       int key_type) try {
    const TlsContext *obj = sw::live<TlsContext>(hssl_ctx, sw::HandleKind::TlsContext);
    if (obj == nullptr || cert_file == nullptr || key_file == nullptr)
        return sw::refuse(__func__, -1);
    SSL_CTX *ctx = obj->ctx.get();
    if (ctx == nullptr) return -1;
    // Each step stops at its failure; the reason stays in the error queue.
    // A file that is not there, or is not a regular file (a FIFO would hold
    // the call forever), is a bad argument; one that does not load is
    // refused quietly, with its reason in the error queue.
    // A PEM file may carry the chain after the leaf, and the peer gets it
    // all; an ASN.1 file holds exactly one certificate.
    if (!ZRT_IsRegularFile(cert_file)) return refuse_file(__func__, cert_file);
    const int loaded = cert_type == SSL_FILETYPE_PEM
                           ? SSL_CTX_use_certificate_chain_file(ctx, cert_file)
                           : SSL_CTX_use_certificate_file(ctx, cert_file, cert_type);
    if (loaded <= 0) return -1;
    if (!ZRT_IsRegularFile(key_file)) return refuse_file(__func__, key_file);
    if (SSL_CTX_use_PrivateKey_file(ctx, key_file, key_type) <= 0) return -1;
    if (SSL_CTX_check_private_key(ctx) == 0) return -1;
    return 0;
} catch (...) {
    return sw::failed_at_boundary(__func__, -1);
}

extern "C" SEALWIRE_API int SEALWIRE_CALL ssl_set_client_ca(void *hssl_ctx,
                                                            const char *ca_file) try {
    const TlsContext *obj = sw::live<TlsContext>(hssl_ctx, sw::HandleKind::TlsContext);
    // Only a server asks its peer for a certificate.
    if (obj == nullptr || ca_file == nullptr || !obj->server) return sw::refuse(__func__, -1);
    SSL_CTX *ctx = obj->ctx.get();
    if (ctx == nullptr) return -1;
    if (!ZRT_IsRegularFile(ca_file)) return refuse_file(__func__, ca_file);
    // The names go to the client as the CAs it may choose from; the same
    // file is the trust its certificate must verify against, in a store of
    // its own: a second call replaces both, never adds to the trust. A file
    // that does not load leaves the context as it was, the reason queued.
    sw::OsslPtr<STACK_OF(X509_NAME), sw::free_x509_names> names(SSL_load_client_CA_file(ca_file));
    if (names == nullptr) {
        // A file of no certificates (a key) leaves nothing in the queue.
        if (ERR_peek_error() == 0)
            ERR_raise_data(ERR_LIB_SSL, ERR_R_PASSED_INVALID_ARGUMENT,
                           "no PEM certificate in %s", ca_file);
        return -1;
    }
    sw::OsslPtr<X509_STORE, X509_STORE_free> trust(X509_STORE_new());
    if (trust == nullptr || X509_STORE_load_file(trust.get(), ca_file) != 1) return -1;
    if (SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1) != 1)
        return -1;
    SSL_CTX_set_cert_store(ctx, trust.release());  // frees the store of before
    SSL_CTX_set_client_CA_list(ctx, names.release());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    return 0;
} catch (...) {
    return sw::failed_at_boundary(__func__, -1);
}
