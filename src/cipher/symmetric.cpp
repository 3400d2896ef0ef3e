// The DES and AES buffer exports and random key bytes. The four cipher
// exports are one engine (crypto/symmetric) driven by a table of how they
// differ.
#include <openssl/rand.h>

#include "core/boundary_guard.h"
#include "core/log.h"
#include "core/out_buffer.h"
#include "crypto/symmetric.h"
#include "sealwire.h"

namespace {

// The export's side of the output-buffer convention around the engine: a
// refused input leaves the out-pointers alone; after that a failure leaves
// *out null (and, when encrypting, *out_len 0: a decrypt failure leaves the
// old length).
int run_cipher_export(const sw::CipherMember &m, const char *key, const unsigned char *data,
                      int data_len, unsigned char **out, int *out_len) {
    if (out == nullptr || out_len == nullptr) return sw::refuse(m.name, -1);
    if (!sw::cipher_input_ok(m, key, data, data_len)) return -1;
    *out = nullptr;
    if (m.encrypt) *out_len = 0;
    sw::OutBuffer result;
    int len = 0;
    if (sw::run_cipher(m, key, data, data_len, result, len) != 0) return -1;
    result.hand_out(out, out_len, len);
    return 0;
}

}  // namespace

extern "C" SEALWIRE_API int SEALWIRE_CALL ssl_des_encrypt(const char *key,
                                                          const unsigned char *data,
                                                          int data_len, unsigned char **out,
                                                          int *out_len) try {
    return run_cipher_export(sw::kDesEncrypt, key, data, data_len, out, out_len);
} catch (...) {
    return sw::failed_at_boundary(__func__, -1);
}

extern "C" SEALWIRE_API int SEALWIRE_CALL ssl_des_decrypt(const char *key,
                                                          const unsigned char *data,
                                                          int data_len, unsigned char **out,
                                                          int *out_len) try {
    return run_cipher_export(sw::kDesDecrypt, key, data, data_len, out, out_len);
} catch (...) {
    return sw::failed_at_boundary(__func__, -1);
}

extern "C" SEALWIRE_API int SEALWIRE_CALL ssl_aes_encrypt(const char *key,
                                                          const unsigned char *data,
                                                          int data_len, unsigned char **out,
                                                          int *out_len) try {
    return run_cipher_export(sw::kAesEncrypt, key, data, data_len, out, out_len);
} catch (...) {
    return sw::failed_at_boundary(__func__, -1);
}

extern "C" SEALWIRE_API int SEALWIRE_CALL ssl_aes_decrypt(const char *key,
                                                          const unsigned char *data,
                                                          int data_len, unsigned char **out,
                                                          int *out_len) try {
    return run_cipher_export(sw::kAesDecrypt, key, data, data_len, out, out_len);
} catch (...) {
    return sw::failed_at_boundary(__func__, -1);
}

extern "C" SEALWIRE_API int SEALWIRE_CALL ssl_generate_key(unsigned char *key_buf, int key_len) try {
    if (key_buf == nullptr || key_len < 1 || key_len > 255) return sw::refuse(__func__, -1);
    return RAND_bytes(key_buf, key_len) == 1 ? 0 : -1;
} catch (...) {
    return sw::failed_at_boundary(__func__, -1);
}
