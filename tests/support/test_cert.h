// The self-signed server certificate of the test servers, made with the
// openssl command.
#pragma once

#include <string>

namespace testsupport {

// A P-256 key and a certificate for CN=127.0.0.1, both PEM; true when both
// files exist afterwards.
bool make_test_certificate(const std::string &cert_file, const std::string &key_file);

}  // namespace testsupport
