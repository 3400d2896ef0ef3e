// RSA key contexts and block-wise RSA encryption with PKCS#1 v1.5 padding.
#pragma once

#include <cstdint>

#include <openssl/evp.h>

#include "core/ossl_handle.h"

namespace sw {

// The object behind an RSA context handle: one key and the half of the
// pair it works with.
struct RsaKey {
    RsaKey() = default;
    RsaKey(const RsaKey &) = delete;
    RsaKey &operator=(const RsaKey &) = delete;

    PkeyPtr key;       // null until a key file was read
    int32_t type = 0;  // 0 until a key was read; then the type asked for
};

// Reads the key of `type` from a PEM file into ctx; 0 or -1, no log line.
// Type 1 reads a public key, any other type a private key.
int load_rsa_key(RsaKey *ctx, const char *key_file, int type, const char *passphrase);

// The modulus size in bytes, or -1 when the context has no key or the key
// leaves no room for data.
int get_rsa_block_size(RsaKey *ctx);

// Block workers: the input in blocks of k - 11 (encrypt) or k (decrypt)
// bytes, the results back to back into out, which holds out_cap bytes.
// 0 with the byte count in *out_count, or -1.
int rsa_encrypt_blocks(RsaKey *ctx, const unsigned char *data, int data_len,
                       unsigned char *out, int out_cap, int *out_count);
int rsa_decrypt_blocks(RsaKey *ctx, const unsigned char *data, int data_len,
                       unsigned char *out, int out_cap, int *out_count);

}  // namespace sw
