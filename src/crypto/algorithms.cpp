#include "crypto/algorithms.h"

#include <openssl/provider.h>

#include "core/no_destructor.h"

namespace sw {
namespace {

struct Algorithms {
    OSSL_LIB_CTX *libctx = nullptr;
    EVP_CIPHER *des_cbc = nullptr;
    EVP_CIPHER *aes_128_cbc = nullptr;
    EVP_MD *md5 = nullptr;
    EVP_MD *sha256 = nullptr;

    Algorithms() {
        libctx = OSSL_LIB_CTX_new();
        if (libctx == nullptr) return;
        // Providers stay loaded as long as the context lives.
        OSSL_PROVIDER_load(libctx, "default");
        OSSL_PROVIDER_load(libctx, "legacy");
        des_cbc = EVP_CIPHER_fetch(libctx, "DES-CBC", nullptr);
        aes_128_cbc = EVP_CIPHER_fetch(libctx, "AES-128-CBC", nullptr);
        md5 = EVP_MD_fetch(libctx, "MD5", nullptr);
        sha256 = EVP_MD_fetch(libctx, "SHA2-256", nullptr);
    }
    // Never destroyed: the exports may run on any thread at any time, before
    // ssl_init and after ssl_uninit, so no tear-down point is known to be
    // free of users; and a static destructor would run after OpenSSL's own
    // exit handler has already cleaned up.
};

const Algorithms *algorithms() {
    // Thread-safe one-time construction in static storage, never destroyed.
    // No heap: an allocation refused at first use would leave the ciphers
    // missing for the rest of the process.
    static NoDestructor<Algorithms> instance;
    return instance.get();
}

}  // namespace

const EVP_CIPHER *cipher_des_cbc() { return algorithms()->des_cbc; }
const EVP_CIPHER *cipher_aes_128_cbc() { return algorithms()->aes_128_cbc; }
const EVP_MD *digest_md5() { return algorithms()->md5; }
const EVP_MD *digest_sha256() { return algorithms()->sha256; }

}  // namespace sw
