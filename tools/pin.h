// Pins: the public-key pin of a certificate file or of a device's
// certificate, in the form SEALWIRE_TLS_PIN, the pins file and
// `sealwire send --pin` take; `sealwire pin`.
#pragma once

#include <string>

namespace tool {

// "sha256//" and the base64 of the SHA-256 of the certificate's DER
// SubjectPublicKeyInfo; "" with *error set when the file gives none.
std::string certificate_pin(const std::string &pem_file, std::string *error);

// True for "sha256//" and the canonical base64 of 32 bytes.
bool is_pin_text(const std::string &text);

struct PinOptions {
    std::string ip;    // a device to ask; "" with cert
    int port = 0;
    std::string cert;  // a certificate file; "" with ip
    int timeout_ms = 3000;
    bool json = false;  // one JSON object on standard output instead of the line
};

// `sealwire pin`: the pins-file line of a device (its certificate not
// checked), or the pin of a certificate file, on standard output.
int run_pin(const PinOptions &o);

}  // namespace tool
