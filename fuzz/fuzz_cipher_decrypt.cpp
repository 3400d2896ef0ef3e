// ssl_des_decrypt and ssl_aes_decrypt on arbitrary ciphertext and keys.
// Input: [config] key bytes... ciphertext...
//   config bit 0: 0 DES, 1 AES; bits 1-6: key length (0 to 63, NULs made 'x').
// The key is an exactly-sized string, so reading past its end is caught.
// A successful decryption encrypts back to the same ciphertext: fixed IV,
// padding checked on the way in.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_common.h"

namespace {
using Cipher = int (*)(const char *, const unsigned char *, int, unsigned char **, int *);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_start_library();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const bool aes = data[0] & 1;
    const size_t key_len = (data[0] >> 1) & 63;
    if (size < 1 + key_len) return 0;
    char *key = new char[key_len + 1];
    for (size_t i = 0; i < key_len; ++i) key[i] = data[1 + i] ? char(data[1 + i]) : 'x';
    key[key_len] = '\0';
    const uint8_t *cipher_text = data + 1 + key_len;
    const int len = static_cast<int>(size - 1 - key_len);
    Cipher decrypt = aes ? ssl_aes_decrypt : ssl_des_decrypt;
    Cipher encrypt = aes ? ssl_aes_encrypt : ssl_des_encrypt;

    unsigned char *plain = reinterpret_cast<unsigned char *>(1);
    int plain_len = -7;
    const int r = decrypt(key, cipher_text, len, &plain, &plain_len);
    FUZZ_CHECK(r == 0 || r == -1);
    if (len <= 0 || key_len == 0) FUZZ_CHECK(r == -1);
    if (r == 0) {
        FUZZ_CHECK(plain != nullptr && plain_len >= 0 && plain_len < len);
        for (int i = plain_len; i < len; ++i) FUZZ_CHECK(plain[i] == 0);
        if (plain_len > 0) {
            unsigned char *again = nullptr;
            int again_len = -1;
            FUZZ_CHECK(encrypt(key, plain, plain_len, &again, &again_len) == 0);
            FUZZ_CHECK(again_len == len && std::memcmp(again, cipher_text, len) == 0);
            ssl_free_buffer(again);
        }
        ssl_free_buffer(plain);
    } else if (len > 0 && key_len >= 32) {
        // Past the argument test a failure leaves no buffer behind.
        FUZZ_CHECK(plain == nullptr);
    }
    delete[] key;
    return 0;
}
