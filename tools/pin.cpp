#include "pin.h"

#include "common.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "ossl_handle.h"
#include "zrt/zrt.h"

namespace tool {

namespace {

using X509Ptr = sw::OsslPtr<X509, X509_free>;

// Hashes only the encoded public key, so a certificate renewed with the same key keeps its pin.
// Returns "" when encoding or hashing fails; i2d_X509_PUBKEY allocates the buffer because der
// starts out null.
std::string pin_of(X509 *cert) {
    unsigned char *der = nullptr;
    const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    unsigned char digest[32];
    const bool ok = len > 0 && EVP_Digest(der, static_cast<size_t>(len), digest, nullptr,
                                          EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    if (!ok) return "";
    // Base64 of 32 bytes takes 44 characters, the last one '=', and EVP_EncodeBlock adds a
    // terminating NUL: 45.
    unsigned char text[45];
    EVP_EncodeBlock(text, digest, sizeof digest);
    return "sha256//" + std::string(reinterpret_cast<char *>(text));
}

std::string oneline_subject(X509 *cert) {
    sw::BioPtr out(BIO_new(BIO_s_mem()));
    if (!out || X509_NAME_print_ex(out.get(), X509_get_subject_name(cert), 0, XN_FLAG_ONELINE) < 0)
        return "?";
    char *p = nullptr;
    // The memory belongs to the BIO and has no terminating NUL, so the string is built from the
    // length before the BIO is freed.
    const long n = BIO_get_mem_data(out.get(), &p);
    return std::string(p, static_cast<size_t>(n));
}

std::string expiry(X509 *cert) {
    sw::BioPtr out(BIO_new(BIO_s_mem()));
    if (!out || ASN1_TIME_print(out.get(), X509_get0_notAfter(cert)) != 1) return "?";
    char *p = nullptr;
    const long n = BIO_get_mem_data(out.get(), &p);
    return std::string(p, static_cast<size_t>(n));
}

// A TCP connection to a numeric address (IPv4, or IPv6 with an optional
// scope; read by the library's parser) within timeout_ms; -1 with *error set.
int connect_to(const std::string &ip, int port, int timeout_ms, std::string *error) {
    ZRT_SockAddr addr;
    if (ZRT_MakeAddr(ip.c_str(), port, &addr) != 0) {
        *error = "not an address: " + ip;
        return -1;
    }
    const auto *to = reinterpret_cast<const sockaddr *>(addr.bytes);
    const int fd = ::socket(to->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0 && ::connect(fd, to, static_cast<socklen_t>(ZRT_AddrLength(&addr))) != 0) {
        err = errno;
        if (err == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            const int r = ::poll(&p, 1, timeout_ms);
            socklen_t len = sizeof err;
            if (r == 0) err = ETIMEDOUT;
            else if (r < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        }
    }
    if (err != 0) {
        *error = "cannot connect: " + std::string(std::strerror(err));
        if (fd >= 0) ::close(fd);
        return -1;
    }
    // The handshake blocks, each read and write bounded.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

// The device's certificate after a handshake that checks nothing.
X509 *device_certificate(int fd, std::string *error) {
    // A client context verifies no peer by default, so a self-signed certificate gets through too.
    sw::OsslPtr<SSL_CTX, SSL_CTX_free> ctx(SSL_CTX_new(TLS_client_method()));
    sw::OsslPtr<SSL, SSL_free> ssl(ctx ? SSL_new(ctx.get()) : nullptr);
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
        *error = "no memory for TLS";
        return nullptr;
    }
    if (SSL_connect(ssl.get()) != 1) {
        char reason[256];
        ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
        *error = std::string("TLS handshake failed (is it a TLS device?): ") + reason;
        return nullptr;
    }
    // This takes a reference of its own, so the certificate outlives the SSL object and the caller
    // must free it.
    X509 *cert = SSL_get1_peer_certificate(ssl.get());
    if (cert == nullptr) *error = "the device sent no certificate";
    SSL_shutdown(ssl.get());
    return cert;
}

}  // namespace

std::string certificate_pin(const std::string &pem_file, std::string *error) {
    sw::BioPtr in(BIO_new_file(pem_file.c_str(), "r"));
    // Only the first certificate in the file is read.
    X509Ptr cert(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert) {
        *error = "no PEM certificate in " + pem_file;
        return "";
    }
    const std::string pin = pin_of(cert.get());
    if (pin.empty()) *error = "cannot read the public key of " + pem_file;
    return pin;
}

bool is_pin_text(const std::string &text) {
    static const char kPrefix[] = "sha256//";
    const size_t prefix = sizeof kPrefix - 1;
    // The prefix is 8 characters, so a pin is exactly 52 long.
    if (text.size() != prefix + 44 || text.compare(0, prefix, kPrefix) != 0) return false;
    unsigned char bytes[33], again[45];
    const unsigned char *b64 = reinterpret_cast<const unsigned char *>(text.data() + prefix);
    // EVP_DecodeBlock counts padding as zero bytes, hence 33 for 44 characters. Encoding the first
    // 32 again and comparing rejects a missing '=' or stray bits in the last character.
    if (EVP_DecodeBlock(bytes, b64, 44) != 33) return false;
    EVP_EncodeBlock(again, bytes, 32);
    return std::memcmp(again, b64, 44) == 0;
}

// A certificate file takes precedence: when o.cert is set, no connection is made.
int run_pin(const PinOptions &o) {
    std::string error;
    if (!o.cert.empty()) {
        const std::string pin = certificate_pin(o.cert, &error);
        if (pin.empty()) {
            message("sealwire pin: %s", error.c_str());
            return kExitFailed;
        }
        write_stdout(pin + "\n");
        return kExitOk;
    }
    const int fd = connect_to(o.ip, o.port, o.timeout_ms, &error);
    X509Ptr cert(fd >= 0 ? device_certificate(fd, &error) : nullptr);
    // Freeing the SSL object leaves a descriptor given by SSL_set_fd open, so it is closed here,
    // after success and failure alike.
    if (fd >= 0) ::close(fd);
    const std::string pin = cert ? pin_of(cert.get()) : "";
    if (pin.empty()) {
        message("sealwire pin: %s:%d: %s", o.ip.c_str(), o.port,
                error.empty() ? "cannot read the device's public key" : error.c_str());
        return kExitFailed;
    }
    // Brackets keep the port apart from the address's own colons: ::1 with port 443 becomes
    // [::1]:443.
    const bool v6 = o.ip.find(':') != std::string::npos;
    write_stdout((v6 ? "[" + o.ip + "]" : o.ip) + ":" + std::to_string(o.port) + " " + pin + "\n");
    // Checked out of band before the line goes into a pins file.
    message("sealwire pin: subject %s", oneline_subject(cert.get()).c_str());
    message("sealwire pin: expires %s", expiry(cert.get()).c_str());
    message("sealwire pin: not checked: compare the pin with the device's own (e.g. its "
            "'serve --tls' line or 'sealwire pin --cert' on its certificate) before you add it");
    return kExitOk;
}

}  // namespace tool
