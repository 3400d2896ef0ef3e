// MD5 of a buffer as 32 lowercase hexadecimal characters and a zero byte,
// written into the caller's buffer.
#include <cstring>

#include <openssl/evp.h>

#include "cipher/algorithms.h"
#include "core/log.h"
#include "core/ossl_handle.h"
#include "sealwire.h"

extern "C" SEALWIRE_API int SEALWIRE_CALL ssl_md5_digest(const unsigned char *data, int data_len,
                                                         char *digest, int *digest_len) {
    static const char kFn[] = "ssl_md5_digest";
    if (data == nullptr || data_len <= 0 || digest == nullptr || digest_len == nullptr) {
        SW_LOG_PARAM_ERROR(kFn);
        return -1;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    std::memset(md, 0, sizeof md);
    unsigned int md_len = 0;

    sw::DigestCtxPtr ctx(EVP_MD_CTX_new());
    const EVP_MD *md5 = sw::digest_md5();
    if (ctx.get() == nullptr || md5 == nullptr ||
        EVP_DigestInit_ex(ctx.get(), md5, nullptr) != 1) {
        SW_LOG_ERROR(kFn, "EVP_DigestInit_ex error");
        return -1;
    }
    if (EVP_DigestUpdate(ctx.get(), data, static_cast<size_t>(data_len)) != 1) {
        SW_LOG_ERROR(kFn, "EVP_DigestUpdate error");
        return -1;
    }
    if (EVP_DigestFinal_ex(ctx.get(), md, &md_len) != 1) {
        SW_LOG_ERROR(kFn, "EVP_DigestFinal_ex error");
        return -1;
    }
    if (md_len == 0) return -1;

    static const char kHex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < md_len; ++i) {
        digest[2 * i] = kHex[md[i] >> 4];
        digest[2 * i + 1] = kHex[md[i] & 15];
    }
    digest[2 * md_len] = '\0';
    *digest_len = static_cast<int>(2 * md_len);
    return 0;
}
