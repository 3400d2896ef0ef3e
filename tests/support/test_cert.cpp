/*
 * Builds openssl command lines and runs them through the shell, turning a nonzero exit into an
 * exception that carries the command's output. Signing takes two steps, a request and then a
 * certificate, so the CA's files must exist beforehand.
 */
#include "test_cert.h"

#include <stdexcept>

#include "test_support.h"

namespace testsupport {

namespace {

// The leading space lets this be appended directly to a command; -nodes leaves the key
// unencrypted, so openssl asks for no passphrase.
const char kNewKey[] = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

void must(const std::string &cmd) {
    std::string out;
    if (run(cmd + " 2>&1", &out) != 0) throw std::runtime_error(cmd + " failed: " + out);
}

}  // namespace

void make_self_signed(const std::string &key, const std::string &pem, const std::string &subject,
                      const std::string &extra, int days) {
    // extra is appended unquoted so that it can hold several arguments; it must start with a space
    // and bring its own quoting.
    must(std::string("openssl req -x509") + kNewKey + " -keyout " + shell_quote(key) + " -out " +
         shell_quote(pem) + " -days " + std::to_string(days) + " -subj " + shell_quote(subject) +
         extra);
}

void make_signed(const std::string &key, const std::string &pem, const std::string &subject,
                 const std::string &ca_pem, const std::string &ca_key,
                 const std::string &ext_file, int days) {
    const std::string csr = pem + ".csr";
    // The request carries the subject and public key into the signing step; its file stays beside
    // the certificate.
    must(std::string("openssl req") + kNewKey + " -keyout " + shell_quote(key) + " -out " +
         shell_quote(csr) + " -subj " + shell_quote(subject));
    must("openssl x509 -req -in " + shell_quote(csr) + " -CA " + shell_quote(ca_pem) +
         " -CAkey " + shell_quote(ca_key) + " -CAcreateserial -days " + std::to_string(days) +
         " -extfile " + shell_quote(ext_file) + " -out " + shell_quote(pem));
}

bool make_test_certificate(const std::string &cert_file, const std::string &key_file) {
    try {
        make_self_signed(key_file, cert_file, "/CN=127.0.0.1");
    } catch (const std::runtime_error &) {
        return false;
    }
    return !read_file(cert_file).empty() && !read_file(key_file).empty();
}

}  // namespace testsupport
