// The tests' one maker of keys and certificates: P-256 keys and X.509
// certificates in PEM, made with the openssl command.
#pragma once

#include <string>

namespace testsupport {

// A key and a self-signed certificate for subject (slash form); extra holds
// further `openssl req` arguments (-addext ...). Throws std::runtime_error
// with openssl's output when it fails.
void make_self_signed(const std::string &key, const std::string &pem, const std::string &subject,
                      const std::string &extra = "", int days = 2);

// A key and a certificate for subject that ca_pem/ca_key signs, with the
// extensions in ext_file; days may be negative (already expired). Throws
// like make_self_signed.
void make_signed(const std::string &key, const std::string &pem, const std::string &subject,
                 const std::string &ca_pem, const std::string &ca_key,
                 const std::string &ext_file, int days = 2);

// The test servers' certificate: self-signed for CN=127.0.0.1; true when
// both files exist afterwards.
bool make_test_certificate(const std::string &cert_file, const std::string &key_file);

}  // namespace testsupport
