#include "test_cert.h"

#include "test_support.h"

namespace testsupport {

bool make_test_certificate(const std::string &cert_file, const std::string &key_file) {
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1"
                            " -keyout " + shell_quote(key_file) + " -out " + shell_quote(cert_file) +
                            " >/dev/null 2>&1";
    return run(cmd) == 0 && !read_file(cert_file).empty() && !read_file(key_file).empty();
}

}  // namespace testsupport
