// DES-CBC and AES-128-CBC over whole buffers with fixed IVs and PKCS#7
// padding: the one engine behind the four cipher exports and the message
// codec. Lines are logged under the export's name, whoever calls.
#pragma once

#include <openssl/evp.h>

#include "core/out_buffer.h"

namespace sw {

struct CipherMember {
    const char *name;  // export name, also the log's function-name field
    const EVP_CIPHER *(*cipher)();
    int key_len;
    int block_size;  // of the cipher; bounds the input length up front
    void (*build_iv)(unsigned char *iv);
    bool encrypt;
    bool empty_result_fails;  // an empty result: -1 (AES) or success (DES)
};

extern const CipherMember kDesEncrypt;
extern const CipherMember kDesDecrypt;
extern const CipherMember kAesEncrypt;
extern const CipherMember kAesDecrypt;

// The input test of every caller: a key string, data, and a result that
// fits an int. False: the member's parameter-error line is logged.
bool cipher_input_ok(const CipherMember &m, const char *key, const unsigned char *data,
                     int data_len);

// The most bytes the member's result can take for data_len input bytes
// (with padding when it encrypts); not bounded by int.
long long cipher_output_capacity(const CipherMember &m, int data_len);

// Encrypts or decrypts data (the input test passed) into result, which owns
// the bytes; result_len is their number. 0, or -1 with a line logged.
int run_cipher(const CipherMember &m, const char *key, const unsigned char *data, int data_len,
               OutBuffer &result, int &result_len);

}  // namespace sw
