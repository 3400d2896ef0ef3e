#include "serve_tls.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common.h"
#include "zrt/zrt.h"

namespace tool {

namespace {

// A server has no console to ask: an encrypted key fails at once.
int refuse_passphrase(char *, int, int, void *) { return -1; }

// Names the server's own sessions: a client that resumes one after the
// server began asking for certificates would otherwise be refused.
const unsigned char kSessionContext[] = "sealwire server";

int g_key_log_fd = -1;

// One write per line: with O_APPEND the lines of the loops never interleave.
void write_key_line(const SSL *, const char *line) {
    char text[512];
    const size_t len = std::strlen(line);
    if (len + 1 > sizeof text) return;  // the longest NSS line is under 300 bytes
    std::memcpy(text, line, len);
    text[len] = '\n';
    ssize_t r = ::write(g_key_log_fd, text, len + 1);
    (void)r;  // a key log that cannot be written is no exchange's failure
}

// SSLKEYLOGFILE, opened as the library opens it (the same runtime source):
// appended to, created readable by its owner alone, no link, a FIFO only
// with a reader; a file refused is said once and nothing is logged.
void attach_key_log(SSL_CTX *ctx) {
    const char *path = std::getenv("SSLKEYLOGFILE");
    if (path == nullptr || *path == '\0') return;
    static bool tried = false;
    if (g_key_log_fd < 0 && !tried) {
        tried = true;
        std::string why;
        const ZRT_File file = ZRT_OpenKeyLog(path, &why);
        if (file == ZRT_FILE_INVALID)
            message("sealwire serve: SSLKEYLOGFILE=%s %s; TLS secrets are not logged", path,
                    why.c_str());
        else
            g_key_log_fd = static_cast<int>(file);
    }
    if (g_key_log_fd >= 0) SSL_CTX_set_keylog_callback(ctx, write_key_line);
}

// The first entry of the thread's error queue as text, and the queue emptied.
std::string take_queue_text() {
    const unsigned long entry = ERR_get_error();
    ERR_clear_error();
    if (entry == 0) return "";
    char text[256];
    ERR_error_string_n(entry, text, sizeof text);
    return text;
}

// The socket BIO, with send(MSG_NOSIGNAL) for writes: OpenSSL's own writes
// with write(), which raises SIGPIPE on a connection the client reset.
int socket_of(BIO *b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int bio_write(BIO *b, const char *buf, int len) {
    BIO_clear_retry_flags(b);
    const ssize_t n = ::send(socket_of(b), buf, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n < 0 && would_block(errno)) BIO_set_retry_write(b);
    return static_cast<int>(n);
}

int bio_read(BIO *b, char *buf, int len) {
    BIO_clear_retry_flags(b);
    const ssize_t n = ::recv(socket_of(b), buf, static_cast<size_t>(len), 0);
    if (n < 0 && would_block(errno)) BIO_set_retry_read(b);
    return static_cast<int>(n);
}

int bio_puts(BIO *b, const char *text) { return bio_write(b, text, static_cast<int>(std::strlen(text))); }

long bio_ctrl(BIO *, int cmd, long, void *) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD *socket_method() {
    static BIO_METHOD *method = [] {
        const int index = BIO_get_new_index();
        BIO_METHOD *m =
            index < 0 ? nullptr : BIO_meth_new(index | BIO_TYPE_SOURCE_SINK, "serve socket");
        if (m != nullptr &&
            (BIO_meth_set_write(m, bio_write) != 1 || BIO_meth_set_read(m, bio_read) != 1 ||
             BIO_meth_set_puts(m, bio_puts) != 1 || BIO_meth_set_ctrl(m, bio_ctrl) != 1)) {
            BIO_meth_free(m);
            m = nullptr;
        }
        return m;
    }();
    return method;
}

const char *ssl_error_name(int e) {
    switch (e) {
    case SSL_ERROR_SSL: return "protocol";
    case SSL_ERROR_SYSCALL: return "socket";
    case SSL_ERROR_ZERO_RETURN: return "closed";
    case SSL_ERROR_WANT_READ: return "want-read";
    case SSL_ERROR_WANT_WRITE: return "want-write";
    default: return "other";
    }
}

// The outcome of a failed step: a wait, the client's end, or a failure
// with its reason from the queue and the socket's error.
TlsStep failed_step(SSL *ssl, int r, int saved_errno, const char *step, std::string *detail) {
    const int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return TlsStep::wait;
    const unsigned long first = ERR_peek_error();
    if (e == SSL_ERROR_ZERO_RETURN ||
        (e == SSL_ERROR_SYSCALL && first == 0 && saved_errno == 0) ||
        (ERR_GET_LIB(first) == ERR_LIB_SSL &&
         ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
        ERR_clear_error();
        if (detail) *detail = std::string(step) + ": the client closed the connection";
        return TlsStep::closed;
    }
    const std::string reason = take_queue_text();
    if (detail) {
        *detail = std::string(step) + " failed: ssl error " + std::to_string(e) + " (" +
                  ssl_error_name(e) + ")";
        if (!reason.empty()) *detail += ", " + reason;
        if (e == SSL_ERROR_SYSCALL)
            *detail += ", system " + std::to_string(saved_errno) + " (" +
                       (saved_errno ? std::strerror(saved_errno) : "none") + ")";
    }
    return TlsStep::failed;
}

}  // namespace

sw::SslCtxPtr make_tls_server_context(const std::string &cert, const std::string &key,
                                      const std::string &client_ca, std::string *error) {
    ERR_clear_error();
    sw::SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    auto fail = [&](const std::string &what) {
        *error = what + ": " + take_queue_text();
        return sw::SslCtxPtr();
    };
    if (ctx == nullptr || socket_method() == nullptr) return fail("SSL_CTX_new");
    SSL_CTX_set_default_passwd_cb(ctx.get(), refuse_passphrase);
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1)
        return fail("the certificate " + cert);
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1)
        return fail("the key " + key);
    if (!client_ca.empty()) {
        // The names go to the client as the CAs it may choose from; the same
        // file is the trust its certificate must verify against.
        sw::OsslPtr<STACK_OF(X509_NAME), sw::free_x509_names> names(
            SSL_load_client_CA_file(client_ca.c_str()));
        if (names == nullptr ||
            SSL_CTX_load_verify_locations(ctx.get(), client_ca.c_str(), nullptr) != 1 ||
            SSL_CTX_set_session_id_context(ctx.get(), kSessionContext,
                                           sizeof kSessionContext - 1) != 1)
            return fail("the CA file " + client_ca);
        SSL_CTX_set_client_CA_list(ctx.get(), names.release());
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    // The records that are in come with one read, not a read per header
    // and one per body.
    SSL_CTX_set_read_ahead(ctx.get(), 1);
    attach_key_log(ctx.get());
    return ctx;
}

sw::SslPtr new_tls_connection(SSL_CTX *ctx, int fd) {
    sw::SslPtr ssl(SSL_new(ctx));
    if (ssl == nullptr) return ssl;
    BIO *bio = BIO_new(socket_method());
    if (bio == nullptr) return sw::SslPtr();
    BIO_set_data(bio, reinterpret_cast<void *>(static_cast<intptr_t>(fd)));
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl.get(), bio, bio);  // takes the one reference for both directions
    SSL_set_accept_state(ssl.get());
    return ssl;
}

// Each step starts with an empty queue: what another connection of this
// loop left there would be taken for its failure.
TlsStep tls_handshake(SSL *ssl, std::string *detail) {
    ERR_clear_error();
    errno = 0;
    const int r = SSL_do_handshake(ssl);
    if (r == 1) return TlsStep::done;
    return failed_step(ssl, r, errno, "SSL_accept", detail);
}

TlsStep tls_read(SSL *ssl, void *buf, size_t len, size_t *n, std::string *detail) {
    ERR_clear_error();
    errno = 0;
    const int r = SSL_read_ex(ssl, buf, len, n);
    if (r == 1) return TlsStep::done;
    return failed_step(ssl, r, errno, "SSL_read", detail);
}

TlsStep tls_write(SSL *ssl, const void *buf, size_t len, std::string *detail) {
    ERR_clear_error();
    errno = 0;
    size_t written = 0;
    const int r = SSL_write_ex(ssl, buf, len, &written);
    if (r == 1) return TlsStep::done;
    return failed_step(ssl, r, errno, "SSL_write", detail);
}

void tls_close_notify(SSL *ssl) {
    // Before the handshake is done there is nothing to close.
    if (SSL_is_init_finished(ssl)) SSL_shutdown(ssl);
    ERR_clear_error();
}

std::string tls_negotiated(SSL *ssl) {
    std::string version = SSL_get_version(ssl);
    if (version.rfind("TLSv", 0) == 0) version.erase(0, 4);
    // SSL_get_negotiated_group and SSL_group_to_name are there from 3.0 on;
    // from 3.2 a group without a NID (a hybrid such as X25519MLKEM768) comes
    // as TLSEXT_nid_unknown with its code point, which SSL_group_to_name
    // still names.
    const int group = static_cast<int>(SSL_get_negotiated_group(ssl));
    const char *name = group != 0 ? SSL_group_to_name(ssl, group) : nullptr;
    return version + " group=" + (name != nullptr && *name != '\0' ? name : "none");
}

std::string tls_waiting_detail(SSL *ssl) {
    return std::string("SSL_accept waiting for the client at: ") + SSL_state_string_long(ssl);
}

std::string tls_peer_subject(SSL *ssl) {
    const X509 *cert = SSL_get0_peer_certificate(ssl);
    if (cert == nullptr) return "";
    char *name = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0);
    if (name == nullptr) return "";
    std::string text(name);
    OPENSSL_free(name);
    return text;
}

}  // namespace tool
