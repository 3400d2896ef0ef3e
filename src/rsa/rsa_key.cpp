// RSA key contexts: one key read from a PEM file, with the type that picks
// which half of the pair the context works with.
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/boundary_guard.h"
#include "core/handle_registry.h"
#include "core/log.h"
#include "core/ossl_handle.h"
#include "rsa/rsa_key.h"
#include "sealwire.h"
#include "zrt/zrt.h"

namespace sw {
namespace {

// Hands OpenSSL the caller's passphrase, and refuses when there is none so
// that an encrypted key fails at once instead of prompting on the console.
int passphrase_cb(char *buf, int size, int /*rwflag*/, void *u) {
    if (u == nullptr || buf == nullptr || size <= 0) return -1;
    size_t len = std::strlen(static_cast<const char *>(u));
    if (len > static_cast<size_t>(size)) len = static_cast<size_t>(size);
    std::memcpy(buf, u, len);
    return static_cast<int>(len);
}

bool is_rsa(const EVP_PKEY *key) { return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA; }

// Decodes the first PEM block named `pem_name`; null when there is none.
PkeyPtr read_public_block(BIO *bio, const char *pem_name, bool spki) {
    unsigned char *der_bytes = nullptr;
    long der_len = 0;
    char *name_text = nullptr;
    if (PEM_bytes_read_bio(&der_bytes, &der_len, &name_text, pem_name, bio, passphrase_cb,
                           nullptr) != 1)
        return nullptr;
    const OsslBytesPtr der(der_bytes);
    const OsslTextPtr name(name_text);
    const unsigned char *p = der.get();
    return PkeyPtr(spki ? d2i_PUBKEY(nullptr, &p, der_len)
                        : d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, der_len));
}

// "BEGIN PUBLIC KEY" (SubjectPublicKeyInfo) first, then "BEGIN RSA PUBLIC
// KEY" (PKCS#1). Private key blocks are never looked at.
PkeyPtr read_public_key(BIO *bio) {
    ERR_set_mark();
    PkeyPtr key = read_public_block(bio, PEM_STRING_PUBLIC, true);
    if (key == nullptr && BIO_reset(bio) >= 0)  // file BIOs answer 0 for success
        key = read_public_block(bio, PEM_STRING_RSA_PUBLIC, false);
    if (key != nullptr) ERR_pop_to_mark();  // a failed first attempt is no error
    else ERR_clear_last_mark();
    return key;
}

}  // namespace

int load_rsa_key(RsaKey *ctx, const char *key_file, int type, const char *passphrase) {
    if (ctx == nullptr || key_file == nullptr || key_file[0] == '\0') return -1;
    // Not a regular file (a FIFO would hold the call forever): unreadable.
    if (!ZRT_IsRegularFile(key_file)) return -1;
    BioPtr bio(BIO_new(BIO_s_file()));
    if (bio == nullptr) return -1;
    ERR_set_mark();
    if (BIO_read_filename(bio.get(), key_file) != 1) {
        ERR_pop_to_mark();  // a missing file leaves no trace
        return -1;
    }
    ERR_clear_last_mark();
    PkeyPtr key = type == SSL_RSA_PUBLIC
                      ? read_public_key(bio.get())
                      : PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, passphrase_cb,
                                                        const_cast<char *>(passphrase)));
    if (key != nullptr && !is_rsa(key.get())) {
        key.reset();
        ERR_raise(ERR_LIB_EVP, EVP_R_EXPECTING_AN_RSA_KEY);
    }
    if (key == nullptr) {
        // OpenSSL's reasons, one ERROR line each, like every other line.
        ERR_print_errors_cb(
            [](const char *line, size_t len, void *) {
                while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) --len;
                SW_LOG_ERROR("ssl_create_rsa_ctx", "%.*s", static_cast<int>(len), line);
                return 1;
            },
            nullptr);
        return -1;
    }
    ctx->type = type;
    ctx->key = std::move(key);
    return 0;
}

}  // namespace sw

extern "C" SEALWIRE_API void *SEALWIRE_CALL ssl_create_rsa_ctx(const char *key_file,
                                                               const char *passphrase,
                                                               int type) try {
    auto ctx = std::make_unique<sw::RsaKey>();  // without memory: refused at the boundary
    // A context without key is still handed out; the block functions refuse it.
    (void)sw::load_rsa_key(ctx.get(), key_file, type, passphrase);
    return sw::hand_out_handle(std::move(ctx), sw::HandleKind::RsaContext);
} catch (...) {
    return sw::failed_at_boundary<void *>(__func__, nullptr);
}

extern "C" SEALWIRE_API int SEALWIRE_CALL ssl_destory_rsa_ctx(void *rsa_ctx) try {
    // The context frees its key.
    if (!sw::destroy_handle<sw::RsaKey>(rsa_ctx, sw::HandleKind::RsaContext))
        return sw::refuse(__func__, -1);
    return 0;
} catch (...) {
    return sw::failed_at_boundary(__func__, -1);
}

extern "C" SEALWIRE_API int SEALWIRE_CALL ssl_get_rsa_type(void *rsa_ctx) try {
    const auto *ctx = sw::live<sw::RsaKey>(rsa_ctx, sw::HandleKind::RsaContext);
    if (ctx == nullptr) return sw::refuse(__func__, -1);
    return ctx->type;
} catch (...) {
    return sw::failed_at_boundary(__func__, -1);
}
