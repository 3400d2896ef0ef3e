// sealwire cert: the certificate and key that `serve --tls` needs, made with
// OpenSSL's API: self-signed, signed by a CA made alongside it so that
// clients can trust the CA and check the device's address, or signed by an
// existing CA (a fleet of devices under one CA); and a host's client
// certificate for devices that ask for one (serve --client-ca).
#pragma once

#include <string>
#include <vector>

namespace tool {

struct CertOptions {
    bool ca = false;                 // also make a CA, which signs the certificate
    int days = 365;                  // validity from now
    std::string cn = "localhost";    // subject common name of the certificate
    std::vector<std::string> ips;    // subjectAltName IP addresses
    std::vector<std::string> dns;    // subjectAltName DNS names
    std::string out = ".";           // folder of the files (made when missing)
    std::string ca_cert, ca_key;     // an existing CA that signs (PEM; the key unencrypted)
    bool client = false;             // a client certificate (clientAuth) instead of a server's
};

// The paths written; ca_cert and ca_key stay empty without a CA.
struct CertFiles {
    std::string cert, key, ca_cert, ca_key;
};

// The subjectAltName entries of a certificate made with these options:
// the given ones, or IP 127.0.0.1 and DNS localhost when none is given
// (none for a client certificate).
std::string subject_alt_names(const CertOptions &o);

// Writes the files; refuses to replace any of them. On failure says why.
bool make_certificates(const CertOptions &o, CertFiles *files, std::string *error);

int run_cert(const CertOptions &o);

}  // namespace tool
