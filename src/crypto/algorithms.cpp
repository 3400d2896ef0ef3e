#include "crypto/algorithms.h"

#include <openssl/provider.h>

#include <atomic>
#include <mutex>

#include "core/no_destructor.h"

namespace sw {
namespace {

// Made at first use and kept to process end. Whatever could not be made (the
// heap ran out at first use, say) is tried again at the next use, so that a
// moment without memory does not leave a cipher missing for good; once
// everything is there, a use is one atomic load.
class Algorithms {
public:
    enum Which { kDesCbc, kAes128Cbc, kMd5, kSha256, kCount };

    const void *get(Which w) {
        const void *p = fetched_[w].load(std::memory_order_acquire);
        if (p != nullptr) return p;
        std::lock_guard<std::mutex> guard(mutex_);
        complete();
        return fetched_[w].load(std::memory_order_relaxed);
    }

private:
    void complete() {
        if (libctx_ == nullptr) libctx_ = OSSL_LIB_CTX_new();
        if (libctx_ == nullptr) return;
        // Providers stay loaded as long as the context lives.
        if (default_ == nullptr) default_ = OSSL_PROVIDER_load(libctx_, "default");
        if (legacy_ == nullptr) legacy_ = OSSL_PROVIDER_load(libctx_, "legacy");
        fetch(kDesCbc, [this] { return EVP_CIPHER_fetch(libctx_, "DES-CBC", nullptr); });
        fetch(kAes128Cbc, [this] { return EVP_CIPHER_fetch(libctx_, "AES-128-CBC", nullptr); });
        fetch(kMd5, [this] { return EVP_MD_fetch(libctx_, "MD5", nullptr); });
        fetch(kSha256, [this] { return EVP_MD_fetch(libctx_, "SHA2-256", nullptr); });
    }
    template <typename Fetch>
    void fetch(Which w, Fetch f) {
        if (fetched_[w].load(std::memory_order_relaxed) == nullptr)
            fetched_[w].store(f(), std::memory_order_release);
    }

    std::mutex mutex_;
    OSSL_LIB_CTX *libctx_ = nullptr;  // written under mutex_ only
    OSSL_PROVIDER *default_ = nullptr;
    OSSL_PROVIDER *legacy_ = nullptr;
    std::atomic<const void *> fetched_[kCount] = {};
    // Never destroyed: the exports may run on any thread at any time, before
    // ssl_init and after ssl_uninit, so no tear-down point is known to be
    // free of users; and a static destructor would run after OpenSSL's own
    // exit handler has already cleaned up.
};

Algorithms &algorithms() {
    // Thread-safe one-time construction in static storage: no heap.
    static NoDestructor<Algorithms> instance;
    return *instance;
}

}  // namespace

const EVP_CIPHER *cipher_des_cbc() {
    return static_cast<const EVP_CIPHER *>(algorithms().get(Algorithms::kDesCbc));
}
const EVP_CIPHER *cipher_aes_128_cbc() {
    return static_cast<const EVP_CIPHER *>(algorithms().get(Algorithms::kAes128Cbc));
}
const EVP_MD *digest_md5() { return static_cast<const EVP_MD *>(algorithms().get(Algorithms::kMd5)); }
const EVP_MD *digest_sha256() {
    return static_cast<const EVP_MD *>(algorithms().get(Algorithms::kSha256));
}

}  // namespace sw
