// The algorithms the buffer exports fetch once: a fetch that found no memory
// at first use is tried again at the next, instead of leaving the cipher or
// digest missing for the rest of the process.
#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <cstdlib>

#include "crypto/algorithms.h"

namespace {

// OpenSSL's allocations fail on this thread while set.
thread_local bool refuse_openssl_memory = false;

void *test_malloc(size_t n, const char *, int) {
    return refuse_openssl_memory ? nullptr : std::malloc(n);
}
void *test_realloc(void *p, size_t n, const char *, int) {
    return refuse_openssl_memory ? nullptr : std::realloc(p, n);
}
void test_free(void *p, const char *, int) { std::free(p); }

// Before OpenSSL allocates anything in this process.
const bool hooked = CRYPTO_set_mem_functions(test_malloc, test_realloc, test_free) == 1;

}  // namespace

TEST(Algorithms, AFetchWithoutMemoryIsTriedAgain) {
    ASSERT_TRUE(hooked);
    // OpenSSL's own start is not the library's to retry. (Options 0 start
    // nothing on 3.5, and a failed allocation before the start hangs there.)
    ASSERT_EQ(1, OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr));
    refuse_openssl_memory = true;
    const EVP_MD *starved = sw::digest_md5();
    const EVP_CIPHER *starved_aes = sw::cipher_aes_128_cbc();
    refuse_openssl_memory = false;
    EXPECT_EQ(nullptr, starved);
    EXPECT_EQ(nullptr, starved_aes);
    const EVP_MD *md5 = sw::digest_md5();
    ASSERT_NE(nullptr, md5);
    EXPECT_EQ(16, EVP_MD_get_size(md5));
    ASSERT_NE(nullptr, sw::cipher_aes_128_cbc());
    EXPECT_EQ(16, EVP_CIPHER_get_key_length(sw::cipher_aes_128_cbc()));
    ASSERT_NE(nullptr, sw::digest_sha256());
    EXPECT_EQ(32, EVP_MD_get_size(sw::digest_sha256()));
    // Kept: the same objects from here on.
    EXPECT_EQ(md5, sw::digest_md5());
}
