/*
 * Runs one init, update and final pass over the caller's bytes, then spells the raw digest as
 * text, which stays untouched whenever the result is false.
 */
#include "crypto/digest.h"

#include <openssl/evp.h>

#include "core/log.h"
#include "core/ossl_handle.h"
#include "crypto/algorithms.h"

namespace sw {

bool md5_hex(const unsigned char *data, int data_len, char (&text)[kMd5HexLen + 1],
             const char *log_fn) {
    unsigned char md[EVP_MAX_MD_SIZE] = {};
    unsigned int md_len = 0;
    DigestCtxPtr ctx(EVP_MD_CTX_new());
    const EVP_MD *md5 = digest_md5();
    if (ctx.get() == nullptr || md5 == nullptr ||
        EVP_DigestInit_ex(ctx.get(), md5, nullptr) != 1) {
        SW_LOG_ERROR(log_fn, "EVP_DigestInit_ex error");
        return false;
    }
    // data_len must not be negative: the cast would turn -1 into a huge length.
    if (EVP_DigestUpdate(ctx.get(), data, static_cast<size_t>(data_len)) != 1) {
        SW_LOG_ERROR(log_fn, "EVP_DigestUpdate error");
        return false;
    }
    if (EVP_DigestFinal_ex(ctx.get(), md, &md_len) != 1) {
        SW_LOG_ERROR(log_fn, "EVP_DigestFinal_ex error");
        return false;
    }
    // 16 digest bytes make 32 characters; any other size would not match text's fixed bounds.
    if (md_len * 2 != kMd5HexLen) return false;

    static const char kHex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < md_len; ++i) {
        // High half first: 0xA7 becomes 'a', then '7'.
        text[2 * i] = kHex[md[i] >> 4];
        text[2 * i + 1] = kHex[md[i] & 15];
    }
    text[kMd5HexLen] = '\0';
    return true;
}

}  // namespace sw
