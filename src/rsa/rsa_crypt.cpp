// Block-wise RSA with PKCS#1 v1.5 padding: the input is cut into blocks of
// what one RSA operation takes, and the results are laid end to end.
#include <climits>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include "core/boundary_guard.h"
#include "core/handle_registry.h"
#include "core/log.h"
#include "core/ossl_handle.h"
#include "core/out_buffer.h"
#include "rsa/rsa_key.h"
#include "sealwire.h"

namespace sw {
namespace {

// PKCS#1 v1.5 overhead per block.
constexpr int kPkcs1Overhead = 11;

using BlockOp = int (*)(EVP_PKEY_CTX *, unsigned char *, size_t *, const unsigned char *,
                        size_t);
using BlockInit = int (*)(EVP_PKEY_CTX *);

// Private decryption answers a bad block with an error, never with random
// bytes: OpenSSL versions that offer implicit rejection have it turned off.
bool disable_implicit_rejection(EVP_PKEY_CTX *pctx) {
    static const char kName[] = "implicit-rejection";
    const OSSL_PARAM *settable = EVP_PKEY_CTX_settable_params(pctx);
    if (settable == nullptr || OSSL_PARAM_locate_const(settable, kName) == nullptr)
        return true;  // not offered: failures are reported anyway
    unsigned int off = 0;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(kName, &off), OSSL_PARAM_construct_end()};
    return EVP_PKEY_CTX_set_params(pctx, params) == 1;
}

// The one block loop of both directions. A public-key context (type 1)
// encrypts and recovers; any other keyed context signs raw blocks and
// decrypts with the private key.
int run_blocks(RsaKey *ctx, bool encrypt, const char *function, const unsigned char *data,
               int data_len, unsigned char *out, int out_cap, int *out_count) {
    if (ctx == nullptr || ctx->key == nullptr || data == nullptr || out == nullptr ||
        out_count == nullptr || data_len <= 0)
        return -1;
    const int k = EVP_PKEY_get_size(ctx->key.get());
    if (k <= kPkcs1Overhead) return -1;
    const int block = encrypt ? k - kPkcs1Overhead : k;

    const bool pub = ctx->type == SSL_RSA_PUBLIC;
    BlockInit init;
    BlockOp op;
    if (encrypt) {
        init = pub ? EVP_PKEY_encrypt_init : EVP_PKEY_sign_init;
        op = pub ? EVP_PKEY_encrypt : EVP_PKEY_sign;
    } else {
        init = pub ? EVP_PKEY_verify_recover_init : EVP_PKEY_decrypt_init;
        op = pub ? EVP_PKEY_verify_recover : EVP_PKEY_decrypt;
    }

    // Failed operations leave nothing in the thread's error queue, where it
    // would be taken for the error of a later TLS call.
    ERR_set_mark();
    PkeyCtxPtr owned(EVP_PKEY_CTX_new_from_pkey(nullptr, ctx->key.get(), nullptr));
    EVP_PKEY_CTX *pctx = owned.get();
    if (pctx == nullptr || init(pctx) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0 ||
        (!encrypt && !pub && !disable_implicit_rejection(pctx))) {
        SW_LOG_ERROR(function, "EVP_PKEY_CTX set-up error");
        ERR_pop_to_mark();
        return -1;
    }
    OutBuffer scratch(true);  // holds plaintext: wiped on release
    if (!scratch.allocate(static_cast<long long>(k) + 1)) {
        SW_LOG_NOMEM(function);
        ERR_pop_to_mark();
        return -1;
    }

    int count = 0;
    int result = 0;
    for (int consumed = 0; consumed < data_len;) {
        const int len = data_len - consumed < block ? data_len - consumed : block;
        std::memset(scratch.data(), 0, scratch.size());
        size_t produced = scratch.size();
        if (op(pctx, scratch.data(), &produced, data + consumed, static_cast<size_t>(len)) <= 0 ||
            produced > static_cast<size_t>(out_cap - count)) {
            // A short trailing piece can decrypt to more bytes than it
            // had; it must not run past the output buffer.
            result = -1;
            break;
        }
        std::memcpy(out + count, scratch.data(), produced);
        count += static_cast<int>(produced);
        consumed += len;
    }
    if (result != 0) {
        ERR_pop_to_mark();
        return -1;
    }
    ERR_clear_last_mark();
    *out_count = count;
    return 0;
}

}  // namespace

int get_rsa_block_size(RsaKey *ctx) {
    if (ctx == nullptr || ctx->key == nullptr) return -1;
    const int k = EVP_PKEY_get_size(ctx->key.get());
    // A modulus of 11 bytes or less leaves no room for data in a block.
    return k <= kPkcs1Overhead ? -1 : k;
}

int rsa_encrypt_blocks(RsaKey *ctx, const unsigned char *data, int data_len,
                       unsigned char *out, int out_cap, int *out_count) {
    return run_blocks(ctx, true, "ssl_rsa_encrypt", data, data_len, out, out_cap, out_count);
}

int rsa_decrypt_blocks(RsaKey *ctx, const unsigned char *data, int data_len,
                       unsigned char *out, int out_cap, int *out_count) {
    return run_blocks(ctx, false, "ssl_rsa_decrypt", data, data_len, out, out_cap, out_count);
}

}  // namespace sw

namespace {

bool usable_type(const sw::RsaKey *ctx) {
    return ctx->key != nullptr && (ctx->type == SSL_RSA_PUBLIC || ctx->type == SSL_RSA_PRIVATE);
}

// Both block exports: their checks in their order, the result's room, and
// the blocks. function is the export's name.
int rsa_export(const char *function, bool encrypt, void *rsa_ctx, const unsigned char *data,
               int data_len, unsigned char **out, int *out_len) {
    auto *ctx = sw::live<sw::RsaKey>(rsa_ctx, sw::HandleKind::RsaContext);
    if (ctx == nullptr || data == nullptr || data_len <= 0 || out == nullptr || out_len == nullptr)
        return sw::refuse(function, -1);
    *out = nullptr;
    *out_len = 0;
    long long capacity = static_cast<long long>(data_len) + 1;
    if (encrypt) {
        const int k = sw::get_rsa_block_size(ctx);
        if (k < 0) {
            SW_LOG_ERROR(function, "get_rsa_block_size error");
            return -1;
        }
        // Room for every whole block, one more, and a zero byte after them.
        capacity = (static_cast<long long>(data_len) / (k - sw::kPkcs1Overhead) + 1) * k + 1;
    }
    // A context without a key has type 0.
    if (!usable_type(ctx)) return sw::refuse(function, -1);
    if (!sw::fits_int(capacity)) return sw::refuse(function, -1);
    sw::OutBuffer buf(!encrypt);  // plaintext is wiped when released on failure
    if (!buf.allocate(capacity)) {
        SW_LOG_NOMEM(function);
        return -1;
    }
    int count = 0;
    // The last byte stays zero: the result is always followed by one.
    const int room = static_cast<int>(capacity) - 1;
    if ((encrypt ? sw::rsa_encrypt_blocks(ctx, data, data_len, buf.data(), room, &count)
                 : sw::rsa_decrypt_blocks(ctx, data, data_len, buf.data(), room, &count)) < 0)
        return -1;
    buf.hand_out(out, out_len, count);
    return 0;
}

}  // namespace

extern "C" SEALWIRE_API int SEALWIRE_CALL ssl_rsa_encrypt(void *rsa_ctx,
                                                          const unsigned char *data,
                                                          int data_len, unsigned char **out,
                                                          int *out_len) try {
    return rsa_export(__func__, true, rsa_ctx, data, data_len, out, out_len);
} catch (...) {
    return sw::failed_at_boundary(__func__, -1);
}

extern "C" SEALWIRE_API int SEALWIRE_CALL ssl_rsa_decrypt(void *rsa_ctx,
                                                          const unsigned char *data,
                                                          int data_len, unsigned char **out,
                                                          int *out_len) try {
    return rsa_export(__func__, false, rsa_ctx, data, data_len, out, out_len);
} catch (...) {
    return sw::failed_at_boundary(__func__, -1);
}
