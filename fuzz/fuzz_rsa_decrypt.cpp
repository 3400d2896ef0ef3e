// ssl_rsa_decrypt on arbitrary input, with a private-key and a public-key
// context of one test key.
// Input: [config] ciphertext...
//   config bit 0: 0 private-key context, 1 public-key context;
//   bit 1: a context that holds no key.
// The key comes from SEALWIRE_FUZZ_RSA_KEY (private, PEM), with the public
// half in SEALWIRE_FUZZ_RSA_PUBKEY (SubjectPublicKeyInfo) and
// SEALWIRE_FUZZ_RSA_PUBKEY_PKCS1; fuzz/run makes them. Without them a fresh
// key is made with the openssl command in a temporary folder.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_common.h"

namespace {

void *private_ctx = nullptr;
void *public_ctx = nullptr;
void *keyless_ctx = nullptr;

std::string make_key() {
    char dir[] = "/tmp/sealwire-fuzz-rsa-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    const std::string d = dir;
    const std::string cmd = "openssl genrsa -out " + d + "/key.pem 1024 2>/dev/null && " +
                            "openssl rsa -in " + d + "/key.pem -pubout -out " + d +
                            "/pub.pem 2>/dev/null && openssl rsa -in " + d +
                            "/key.pem -RSAPublicKey_out -out " + d + "/pub1.pem 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) std::abort();
    setenv("SEALWIRE_FUZZ_RSA_PUBKEY", (d + "/pub.pem").c_str(), 1);
    setenv("SEALWIRE_FUZZ_RSA_PUBKEY_PKCS1", (d + "/pub1.pem").c_str(), 1);
    return d + "/key.pem";
}

// The public key in whichever PEM form the library reads.
void *open_public(const char *spki, const char *pkcs1) {
    for (const char *file : {spki, pkcs1}) {
        if (file == nullptr) continue;
        void *ctx = ssl_create_rsa_ctx(file, nullptr, SSL_RSA_PUBLIC);
        if (ctx != nullptr && ssl_get_rsa_type(ctx) == SSL_RSA_PUBLIC) return ctx;
        ssl_destory_rsa_ctx(ctx);
    }
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_start_library();
    const char *env = std::getenv("SEALWIRE_FUZZ_RSA_KEY");
    const std::string key = env ? env : make_key();
    private_ctx = ssl_create_rsa_ctx(key.c_str(), nullptr, SSL_RSA_PRIVATE);
    public_ctx = open_public(std::getenv("SEALWIRE_FUZZ_RSA_PUBKEY"),
                             std::getenv("SEALWIRE_FUZZ_RSA_PUBKEY_PKCS1"));
    keyless_ctx = ssl_create_rsa_ctx("", nullptr, SSL_RSA_PRIVATE);
    FUZZ_CHECK(private_ctx != nullptr && ssl_get_rsa_type(private_ctx) == SSL_RSA_PRIVATE);
    FUZZ_CHECK(public_ctx != nullptr);
    FUZZ_CHECK(keyless_ctx != nullptr && ssl_get_rsa_type(keyless_ctx) == 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > 4096) return 0;
    void *ctx = (data[0] & 2) ? keyless_ctx : (data[0] & 1) ? public_ctx : private_ctx;
    const int len = static_cast<int>(size - 1);
    unsigned char *out = reinterpret_cast<unsigned char *>(1);
    int out_len = -7;
    const int r = ssl_rsa_decrypt(ctx, data + 1, len, &out, &out_len);
    FUZZ_CHECK(r == 0 || r == -1);
    if (r == 0) {
        // The plaintext fits in the input's length and ends in a zero byte.
        FUZZ_CHECK(out != nullptr && out_len >= 0 && out_len <= len);
        FUZZ_CHECK(out[out_len] == 0);
        ssl_free_buffer(out);
    } else {
        FUZZ_CHECK(out == nullptr && out_len == 0);
    }
    if (ctx == keyless_ctx) FUZZ_CHECK(r == -1);
    return 0;
}
