#include "crypto/symmetric.h"

#include <cstring>

#include <openssl/crypto.h>

#include "core/boundary_guard.h"
#include "core/log.h"
#include "core/ossl_handle.h"
#include "crypto/algorithms.h"

namespace sw {
namespace {

// The IVs are part of what every peer must speak: DES 00 01 .. 07; AES the
// characters "01234567" followed by 8 zero bytes.
void des_iv(unsigned char *iv) {
    for (int i = 0; i < 8; ++i) iv[i] = static_cast<unsigned char>(i);
}
void aes_iv(unsigned char *iv) {
    for (int i = 0; i < 8; ++i) iv[i] = static_cast<unsigned char>('0' + i);
    std::memset(iv + 8, 0, 8);
}

// The key string's first key_len bytes, completed with zero bytes when the
// string is shorter; nothing past its terminator is read. Wiped on scope exit.
class KeyCopy {
public:
    KeyCopy(const char *key, int key_len) {
        std::memset(bytes_, 0, sizeof bytes_);
        for (int i = 0; i < key_len && key[i] != '\0'; ++i)
            bytes_[i] = static_cast<unsigned char>(key[i]);
    }
    ~KeyCopy() { OPENSSL_cleanse(bytes_, sizeof bytes_); }
    KeyCopy(const KeyCopy &) = delete;
    KeyCopy &operator=(const KeyCopy &) = delete;
    const unsigned char *bytes() const { return bytes_; }

private:
    unsigned char bytes_[EVP_MAX_KEY_LENGTH];
};

// Encryption output: floor(len / b) + 1 whole blocks; decryption: len.
long long capacity_for(const CipherMember &m, long long data_len, int block_size) {
    if (!m.encrypt) return data_len;
    return (data_len / block_size + 1) * block_size;
}

}  // namespace

long long cipher_output_capacity(const CipherMember &m, int data_len) {
    return capacity_for(m, data_len, m.block_size);
}

const CipherMember kDesEncrypt{"ssl_des_encrypt", cipher_des_cbc, 8, 8, des_iv, true, false};
const CipherMember kDesDecrypt{"ssl_des_decrypt", cipher_des_cbc, 8, 8, des_iv, false, false};
const CipherMember kAesEncrypt{"ssl_aes_encrypt", cipher_aes_128_cbc, 16, 16, aes_iv, true, true};
const CipherMember kAesDecrypt{"ssl_aes_decrypt", cipher_aes_128_cbc, 16, 16, aes_iv, false, true};

bool cipher_input_ok(const CipherMember &m, const char *key, const unsigned char *data,
                     int data_len) {
    if (key == nullptr || key[0] == '\0' || data == nullptr || data_len <= 0 ||
        !fits_int(cipher_output_capacity(m, data_len)))
        return refuse(m.name, false);
    return true;
}

int run_cipher(const CipherMember &m, const char *key, const unsigned char *data, int data_len,
               OutBuffer &result, int &result_len) {
    const char *init_err = m.encrypt ? "EVP_EncryptInit_ex error" : "EVP_DecryptInit_ex error";
    const char *update_err =
        m.encrypt ? "EVP_EncryptUpdate error" : "EVP_DecryptUpdate error";
    const char *final_err =
        m.encrypt ? "EVP_EncryptFinal_ex error" : "EVP_DecryptFinal_ex error";

    unsigned char iv[EVP_MAX_IV_LENGTH];
    m.build_iv(iv);
    KeyCopy key_copy(key, m.key_len);

    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (ctx.get() == nullptr) {
        SW_LOG_NOMEM(m.name);
        return -1;
    }
    const EVP_CIPHER *cipher = m.cipher();
    if (cipher == nullptr ||
        EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key_copy.bytes(), iv, m.encrypt ? 1 : 0) !=
            1) {
        SW_LOG_ERROR(m.name, "%s", init_err);
        return -1;
    }

    // Every byte up to the result's end is written by the cipher, so only
    // the bytes past it are zeroed, after the final step. Decrypted bytes are
    // wiped when a failure releases the buffer.
    OutBuffer buf(!m.encrypt);
    if (!buf.allocate(capacity_for(m, data_len, EVP_CIPHER_CTX_get_block_size(ctx.get())),
                      false)) {
        SW_LOG_NOMEM(m.name);
        return -1;
    }
    int u = 0;
    if (EVP_CipherUpdate(ctx.get(), buf.data(), &u, data, data_len) != 1) {
        SW_LOG_ERROR(m.name, "%s", update_err);
        return -1;
    }
    int f = 0;
    if (EVP_CipherFinal_ex(ctx.get(), buf.data() + u, &f) != 1) {
        SW_LOG_ERROR(m.name, "%s", final_err);
        return -1;
    }
    const int len = u + f;
    if (len <= 0 && m.empty_result_fails) return -1;
    buf.zero_tail(static_cast<size_t>(len));
    result = std::move(buf);
    result_len = len;
    return 0;
}

}  // namespace sw
