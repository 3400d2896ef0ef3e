#include "pin.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "ossl_handle.h"

namespace tool {

std::string certificate_pin(const std::string &pem_file, std::string *error) {
    sw::BioPtr in(BIO_new_file(pem_file.c_str(), "r"));
    sw::OsslPtr<X509, X509_free> cert(
        in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert) {
        *error = "no PEM certificate in " + pem_file;
        return "";
    }
    unsigned char *der = nullptr;
    const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &der);
    unsigned char digest[32];
    const bool ok = len > 0 && EVP_Digest(der, static_cast<size_t>(len), digest, nullptr,
                                          EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    if (!ok) {
        *error = "cannot read the public key of " + pem_file;
        return "";
    }
    unsigned char text[45];
    EVP_EncodeBlock(text, digest, sizeof digest);
    return "sha256//" + std::string(reinterpret_cast<char *>(text));
}

}  // namespace tool
