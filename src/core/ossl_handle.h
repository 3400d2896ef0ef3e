// Owning pointers for OpenSSL objects: each is freed by its own free
// function when the owner goes out of scope, on every path.
#pragma once

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace sw {

template <auto Free>
struct OsslFree {
    template <typename T>
    void operator()(T *p) const {
        if (p != nullptr) Free(p);
    }
};

// OPENSSL_free is a macro: this is the function the owners below call.
inline void openssl_free(void *p) { OPENSSL_free(p); }

inline void free_x509_names(STACK_OF(X509_NAME) *names) {
    sk_X509_NAME_pop_free(names, X509_NAME_free);
}

template <typename T, auto Free>
using OsslPtr = std::unique_ptr<T, OsslFree<Free>>;

using CipherCtxPtr = OsslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using DigestCtxPtr = OsslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using EncodeCtxPtr = OsslPtr<EVP_ENCODE_CTX, EVP_ENCODE_CTX_free>;
using PkeyCtxPtr = OsslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using PkeyPtr = OsslPtr<EVP_PKEY, EVP_PKEY_free>;
using BioPtr = OsslPtr<BIO, BIO_free_all>;
using SslCtxPtr = OsslPtr<SSL_CTX, SSL_CTX_free>;
using SslPtr = OsslPtr<SSL, SSL_free>;
using SessionPtr = OsslPtr<SSL_SESSION, SSL_SESSION_free>;
using X509Ptr = OsslPtr<X509, X509_free>;
using BioMethodPtr = OsslPtr<BIO_METHOD, BIO_meth_free>;
// Bytes and texts OpenSSL allocated for the caller (DER encodings, names).
using OsslBytesPtr = OsslPtr<unsigned char, openssl_free>;
using OsslTextPtr = OsslPtr<char, openssl_free>;

}  // namespace sw
