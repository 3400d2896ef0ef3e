/*
 * Makes the PEM certificates and RSA keys for TLS use: a leaf for a server or client, either
 * self-signed or signed by a new or an existing CA. make_certificates does the work in a fixed
 * order: load and check a given CA, refuse target files that exist, build everything in memory,
 * then write. The certificate being built, its key and its issuer travel as Pair values, and a
 * null issuer means self-signed. Failures come back as false or null with a text in *error, which
 * run_cert prints before it returns kExitFailed.
 */
#include "cert.h"

#include "common.h"

#include "ossl_handle.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tool {

namespace {

using X509Ptr = sw::OsslPtr<X509, X509_free>;
using ExtPtr = sw::OsslPtr<X509_EXTENSION, X509_EXTENSION_free>;
using BnPtr = sw::OsslPtr<BIGNUM, BN_free>;

// Holds for a new CA key and the leaf key alike, as both come from make_pair; a loaded CA key
// keeps its own size.
constexpr int kRsaBits = 2048;

// OpenSSL's reason for the last failed step, for the user.
std::string openssl_error(const char *step) {
    // The last queued error is nearest to the step that failed. The queue is emptied afterwards,
    // so a later message cannot pick up an old reason.
    unsigned long e = ERR_peek_last_error();
    char text[256] = "no OpenSSL error";
    if (e != 0) ERR_error_string_n(e, text, sizeof text);
    ERR_clear_error();
    return std::string(step) + " failed: " + text;
}

// The value uses the syntax of OpenSSL's configuration files, for example "critical,CA:TRUE".
// X509_add_ext stores a copy, so ext is still freed here, and position -1 appends, which keeps the
// order of the calls in the certificate.
bool add_extension(X509 *cert, X509V3_CTX *ctx, int nid, const std::string &value,
                   std::string *error) {
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str()));
    if (ext == nullptr || X509_add_ext(cert, ext.get(), -1) != 1) {
        *error = openssl_error((std::string(OBJ_nid2sn(nid)) + " " + value).c_str());
        return false;
    }
    return true;
}

enum class Role { ca, server, client };

struct Subject {
    std::string cn;
    Role role;
    std::string alt_names;  // none for the CA, maybe none for a client
};

// One certificate for `key`, signed by the issuer (itself when null).
X509Ptr make_certificate(const Subject &s, EVP_PKEY *key, int days, X509 *issuer,
                         EVP_PKEY *issuer_key, std::string *error) {
    X509Ptr cert(X509_new());
    BnPtr serial(BN_new());
    // A random positive serial of 127 bits: unique without a register.
    if (cert == nullptr || serial == nullptr || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
        BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr ||
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr ||
        X509_time_adj_ex(X509_getm_notAfter(cert.get()), days, 0, nullptr) == nullptr ||
        X509_set_pubkey(cert.get(), key) != 1) {
        *error = openssl_error("certificate set-up");
        return nullptr;
    }
    // This pointer belongs to the certificate, so the entry added through it changes the
    // certificate directly. A self-signed certificate copies its issuer name from here, which is
    // why the CN has to be added first.
    X509_NAME *name = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char *>(s.cn.c_str()), -1, -1,
                                   0) != 1 ||
        X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) != 1) {
        *error = openssl_error(("common name '" + s.cn + "'").c_str());
        return nullptr;
    }
    // The context tells the extension code which certificate is the issuer and which the subject:
    // "hash" reads the subject's key, "keyid:always" the issuer's key identifier. Without a
    // configuration database, values must be complete in themselves.
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    // The key identifier first: the authority identifier of a self-signed
    // certificate is taken from it.
    bool ok = add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash", error) &&
              add_extension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always", error);
    // These extensions are also what load_ca asks for, so a CA made here can sign further
    // certificates in a later run.
    if (ok && s.role == Role::ca) {
        ok = add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE", error) &&
             add_extension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign", error);
    } else if (ok) {
        // A client only signs in the handshake. A server also gets keyEncipherment, which RSA key
        // exchange in TLS 1.2 and older needs.
        const bool client = s.role == Role::client;
        ok = add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE", error) &&
             add_extension(cert.get(), &ctx, NID_key_usage,
                           client ? "critical,digitalSignature"
                                  : "critical,digitalSignature,keyEncipherment",
                           error) &&
             add_extension(cert.get(), &ctx, NID_ext_key_usage,
                           client ? "clientAuth" : "serverAuth", error) &&
             (s.alt_names.empty() ||
              add_extension(cert.get(), &ctx, NID_subject_alt_name, s.alt_names, error));
    }
    if (!ok) return nullptr;
    // Signing comes last because the signature covers every field and extension set above.
    // X509_sign returns the signature's length, so success is a positive number rather than 1.
    if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) <= 0) {
        *error = openssl_error("signing the certificate");
        return nullptr;
    }
    return cert;
}

// PEM text of a certificate or private key.
template <typename Write>
bool pem_text(Write write, std::string *text, std::string *error) {
    sw::BioPtr bio(BIO_new(BIO_s_mem()));
    if (bio == nullptr || write(bio.get()) != 1) {
        *error = openssl_error("PEM encoding");
        return false;
    }
    // data points into the BIO's own memory, so the text is copied out before bio is freed on
    // return.
    char *data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    text->assign(data, static_cast<size_t>(len));
    return true;
}

// A new file (never an existing one), private keys readable by the owner only.
bool write_new_file(const std::string &path, const std::string &text, mode_t mode,
                    std::string *error) {
    // O_EXCL makes the check and the creation one step, so a file that appeared after the earlier
    // exists() check is still refused. The mode applies from creation on, and a private key is
    // never readable by others for a moment.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close stands first so that it runs even when the write failed; its own failure counts too.
    ok = ::close(fd) == 0 && ok;
    if (!ok) *error = path + ": " + std::strerror(errno);
    return ok;
}

// load_ca fills only key and cert; the PEM texts come from make_pair, for certificates that will
// be written out.
struct Pair {
    sw::PkeyPtr key;
    X509Ptr cert;
    std::string key_pem, cert_pem;
};

bool make_pair(const Subject &s, int days, const Pair *issuer, Pair *out, std::string *error) {
    out->key.reset(EVP_RSA_gen(kRsaBits));
    if (out->key == nullptr) {
        *error = openssl_error("RSA key generation");
        return false;
    }
    out->cert = make_certificate(s, out->key.get(), days, issuer ? issuer->cert.get() : nullptr,
                                 issuer ? issuer->key.get() : nullptr, error);
    if (out->cert == nullptr) return false;
    EVP_PKEY *key = out->key.get();
    X509 *cert = out->cert.get();
    // No cipher is passed, so the private key is written unencrypted, the form load_ca can read
    // back.
    return pem_text([&](BIO *b) {
               return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
           }, &out->key_pem, error) &&
           pem_text([&](BIO *b) { return PEM_write_bio_X509(b, cert); }, &out->cert_pem, error);
}

// lstat does not follow links, so a dangling symbolic link counts as existing, in line with
// O_EXCL, which refuses it as well.
bool exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Nothing asks for a pass phrase: an encrypted CA key is refused.
int no_pass_phrase(char *, int, int, void *) { return -1; }

// An existing CA: its certificate (a CA's, whose key may sign
// certificates) and the private key of that certificate.
bool load_ca(const CertOptions &o, Pair *ca, std::string *error) {
    sw::BioPtr cert_file(BIO_new_file(o.ca_cert.c_str(), "r"));
    ca->cert.reset(cert_file ? PEM_read_bio_X509(cert_file.get(), nullptr, no_pass_phrase, nullptr)
                             : nullptr);
    if (ca->cert == nullptr) {
        *error = openssl_error(("reading the CA certificate " + o.ca_cert).c_str());
        return false;
    }
    // X509_check_ca gives other non-zero values for weaker signs of a CA, such as a self-signed
    // version 1 certificate. Only 1, a proper CA:TRUE, is accepted.
    if (X509_check_ca(ca->cert.get()) != 1) {
        ERR_clear_error();
        *error = o.ca_cert + " is not a CA certificate (no basicConstraints CA:TRUE with "
                             "keyCertSign)";
        return false;
    }
    sw::BioPtr key_file(BIO_new_file(o.ca_key.c_str(), "r"));
    ca->key.reset(key_file ? PEM_read_bio_PrivateKey(key_file.get(), nullptr, no_pass_phrase,
                                                     nullptr)
                           : nullptr);
    if (ca->key == nullptr) {
        *error = openssl_error(("reading the CA key " + o.ca_key +
                                " (an unencrypted PEM private key)").c_str());
        return false;
    }
    // Compares the public key in the certificate with that of the private key; with a mismatched
    // pair, signatures would not verify against the CA certificate.
    if (X509_check_private_key(ca->cert.get(), ca->key.get()) != 1) {
        ERR_clear_error();
        *error = o.ca_key + " is not the private key of " + o.ca_cert;
        return false;
    }
    return true;
}

}  // namespace

std::string subject_alt_names(const CertOptions &o) {
    // A server without names gets the loopback ones; a client without names gets none.
    if (o.ips.empty() && o.dns.empty()) return o.client ? "" : "IP:127.0.0.1,DNS:localhost";
    std::string names;
    for (const auto &ip : o.ips) names += (names.empty() ? "IP:" : ",IP:") + ip;
    for (const auto &d : o.dns) names += (names.empty() ? "DNS:" : ",DNS:") + d;
    return names;
}

bool make_certificates(const CertOptions &o, CertFiles *files, std::string *error) {
    // A CA that cannot sign is refused before anything is made.
    Pair ca, leaf;
    if (!o.ca_cert.empty() && !load_ca(o, &ca, error)) return false;
    // Only the last folder of the path is made; its parents must exist.
    if (!exists(o.out) && ::mkdir(o.out.c_str(), 0755) != 0) {
        *error = o.out + ": " + std::strerror(errno);
        return false;
    }
    const std::string dir = o.out + "/";
    files->cert = dir + "cert.pem";
    files->key = dir + "key.pem";
    // Without a new CA these two paths are not set, and the check below skips empty ones.
    if (o.ca) {
        files->ca_cert = dir + "ca.pem";
        files->ca_key = dir + "ca-key.pem";
    }
    // Checked before any key is made, so that a refusal leaves no half set.
    for (const std::string *f : {&files->cert, &files->key, &files->ca_cert, &files->ca_key})
        if (!f->empty() && exists(*f)) {
            *error = *f + " exists: remove it or give another --out";
            return false;
        }

    // A new and a loaded CA both end up in ca, so the leaf takes its issuer from one place.
    const bool signed_by_ca = o.ca || !o.ca_cert.empty();
    if (o.ca && !make_pair({o.cn + " CA", Role::ca, ""}, o.days, nullptr, &ca, error)) return false;
    if (!make_pair({o.cn, o.client ? Role::client : Role::server, subject_alt_names(o)}, o.days,
                   signed_by_ca ? &ca : nullptr, &leaf, error))
        return false;
    // All PEM texts are complete by now, so a failed key generation or signature leaves no file
    // behind.
    if (o.ca && (!write_new_file(files->ca_cert, ca.cert_pem, 0644, error) ||
                 !write_new_file(files->ca_key, ca.key_pem, 0600, error)))
        return false;
    return write_new_file(files->cert, leaf.cert_pem, 0644, error) &&
           write_new_file(files->key, leaf.key_pem, 0600, error);
}

int run_cert(const CertOptions &o) {
    CertFiles files;
    std::string error;
    if (!make_certificates(o, &files, &error)) {
        message("sealwire cert: %s", error.c_str());
        return kExitFailed;
    }
    // Built by the same function as the certificate's extension, so the report shows the names
    // that were put in, defaults included.
    const std::string names = subject_alt_names(o);
    const std::string days = std::to_string(o.days) + " days";
    if (o.ca) {
        write_stdout(files.ca_cert + "  CA certificate (CN=" + o.cn + " CA, " + days +
                     "): what clients trust\n");
        write_stdout(files.ca_key + "  its private key: keep it, it signs device certificates\n");
    }
    const std::string signer = o.ca                  ? "signed by the CA"
                               : !o.ca_cert.empty() ? "signed by " + o.ca_cert
                                                    : "self-signed";
    write_stdout(files.cert + "  " + (o.client ? "client certificate" : "certificate") +
                 " (CN=" + o.cn + (names.empty() ? "" : ", " + names) + ", " + days + ", " +
                 signer + ")\n");
    write_stdout(files.key + "  its private key\n");
    if (o.client)
        write_stdout("send with: sealwire send --tls --client-cert " + files.cert +
                     " --client-key " + files.key + " ...\n");
    else
        write_stdout("serve with: sealwire serve --tls --cert " + files.cert + " --cert-key " +
                     files.key + " --port 0\n");
    return kExitOk;
}

}  // namespace tool
