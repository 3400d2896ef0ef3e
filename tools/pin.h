// The public-key pin of a certificate file, in the form SEALWIRE_TLS_PIN and
// `sealwire send --pin` take.
#pragma once

#include <string>

namespace tool {

// "sha256//" and the base64 of the SHA-256 of the certificate's DER
// SubjectPublicKeyInfo; "" with *error set when the file gives none.
std::string certificate_pin(const std::string &pem_file, std::string *error);

}  // namespace tool
