#include "tls/tls_connection.h"

#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/boundary_guard.h"
#include "core/detail_error.h"
#include "core/handle_registry.h"
#include "core/log.h"
#include "sealwire.h"
#include "tls/socket_write_bio.h"
#include "tls/tls_context.h"
#include "tls/tls_error.h"
#include "zrt/zrt.h"

namespace sw {
namespace {

// The function names the members' lines carry (the log format fixes them).
constexpr char kConnectLogName[] = "ssl_socket::ssl_connect";
constexpr char kAcceptLogName[] = "ssl_socket::ssl_accept";
constexpr char kWriteLogName[] = "ssl_socket::ssl_send";
constexpr char kReadLogName[] = "ssl_socket::ssl_recv";
// connect_tls fails as the export does, under its name.
constexpr char kConnectExportLogName[] = "ssl_connect";

int queue_code(unsigned long code) { return static_cast<int>(code); }

// The one-line form of a certificate name, allocated by OpenSSL at its full
// length; null when it could not be made.
sw::OsslTextPtr oneline_name(const X509_NAME *name) {
    return sw::OsslTextPtr(X509_NAME_oneline(name, nullptr, 0));
}

// Attaches sock to ssl like SSL_set_fd, with writes that never raise
// SIGPIPE. 1 on success.
int attach_socket(SSL *ssl, int sock) {
    if (SSL_set_fd(ssl, sock) != 1) return 0;
    if (!sw::socket_write_bio_needed()) return 1;
    BIO *wbio = sw::new_socket_write_bio(sock);
    if (wbio == nullptr) return 0;
    SSL_set0_wbio(ssl, wbio);
    return 1;
}

// The system error of a failed TLS step, read right after it: the socket's
// own error where the step failed in a socket call (or would have blocked),
// 0 where it failed in the protocol and the system error was not touched.
int step_system_error(SSL *ssl, int r) {
    const int err = ZRT_GetSystemLastError();
    switch (SSL_get_error(ssl, r)) {
    case SSL_ERROR_SYSCALL:
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: return err;
    default: return 0;
    }
}

// Makes ssl for a handshake over sock: the SSL, its socket BIOs, the
// session offered and the address checked. 0, or -1 after its lines.
int prepare(sw::SslPtr &ssl, SSL_CTX *ctx, int sock, const char *function,
            SSL_SESSION *session = nullptr, const char *verify_ip = nullptr) {
    sw::SslPtr made(SSL_new(ctx));
    if (made == nullptr) {
        sw::report_tls_failure(function, "SSL_new", SSL_DETAIL_SSL_NEW);
        return -1;
    }
    SSL_set_mode(made.get(), SSL_MODE_AUTO_RETRY);
    if (attach_socket(made.get(), sock) != 1) {
        sw::report_tls_failure(function, "SSL_set_fd", SSL_DETAIL_SET_FD);
        return -1;
    }
    // A session that cannot be set is not offered: the handshake is full.
    if (session != nullptr) SSL_set_session(made.get(), session);
    // An address that cannot be set would leave it unchecked: fail instead.
    if (verify_ip != nullptr &&
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(made.get()), verify_ip) != 1) {
        sw::report_tls_failure_as(SSL_DETAIL_HANDSHAKE, 0, [&](const sw::TlsQueue &q) {
            SW_LOG_ERROR(function, "X509_VERIFY_PARAM_set1_ip_asc error. ip:%s", verify_ip);
            return q.entry();
        });
        return -1;
    }
    ssl = std::move(made);
    return 0;
}

// One call of the handshake on ssl: done, would block (on a non-blocking
// socket; a signal is no failure either), or failed after its lines, read
// from the error queue once so that the line and the detail error name the
// same entry.
sw::TlsStep handshake_call(SSL *ssl, bool client, const char *function, const char *step) {
    // Entries left by earlier calls on this thread would be taken for the
    // handshake's own.
    ERR_clear_error();
    const int r = client ? SSL_connect(ssl) : SSL_accept(ssl);
    if (r == 1) return sw::TlsStep::Done;
    const int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        const int err = ZRT_GetSystemLastError();
        if (ZRT_IsWouldBlock(err) || err == ZRT_ERR_INTERRUPTED || err == 0)
            return e == SSL_ERROR_WANT_READ ? sw::TlsStep::WantRead : sw::TlsStep::WantWrite;
    }
    const int system_error = step_system_error(ssl, r);
    SW_LOG_ERROR(function, "%s failed. Error:%s", step, SSL_state_string(ssl));
    sw::report_tls_failure(function, step, SSL_DETAIL_HANDSHAKE, system_error);
    SW_LOG_ERROR(function, "%s failed! socket err:%d", step, system_error);
    return sw::TlsStep::Failed;
}

// The blocking handshake of the exports, on the caller's socket: one call.
int handshake(sw::SslPtr &ssl, SSL_CTX *ctx, int sock, bool client, const char *function,
              const char *step, SSL_SESSION *session = nullptr, const char *verify_ip = nullptr) {
    sw::SslPtr made;
    if (prepare(made, ctx, sock, function, session, verify_ip) != 0) return -1;
    ERR_clear_error();
    int r = client ? SSL_connect(made.get()) : SSL_accept(made.get());
    if (r != 1) {
        const int system_error = step_system_error(made.get(), r);
        SW_LOG_ERROR(function, "%s failed. Error:%s", step, SSL_state_string(made.get()));
        sw::report_tls_failure(function, step, SSL_DETAIL_HANDSHAKE, system_error);
        SW_LOG_ERROR(function, "%s failed! socket err:%d", step, system_error);
        return -1;
    }
    ssl = std::move(made);
    return 0;
}

}  // namespace

// Descriptor 0 is a socket like any other (a daemon with standard input
// closed gets it for its first socket); only negative ones, INVALID_SOCKET
// on Windows among them, are refused.
int TlsConnection::connect(SSL_CTX *ctx, int sock, SSL_SESSION *session, const char *verify_ip) {
    if (ctx == nullptr || ssl != nullptr || sock < 0) {
        SW_LOG_ERROR(kConnectLogName, "ssl_connect parameter error");
        sw::set_detail_error(SSL_DETAIL_ARGUMENT, 0, 0);
        return -1;
    }
    return handshake(ssl, ctx, sock, true, kConnectLogName, "SSL_connect", session, verify_ip);
}

int TlsConnection::accept(SSL_CTX *ctx, int sock) {
    if (ctx == nullptr || ssl != nullptr || sock < 0) {
        SW_LOG_ERROR(kAcceptLogName, "ssl_accept parameter error");
        sw::set_detail_error(SSL_DETAIL_ARGUMENT, 0, 0);
        return -1;
    }
    return handshake(ssl, ctx, sock, false, kAcceptLogName, "SSL_accept");
}

int TlsConnection::begin_connect(SSL_CTX *ctx, int sock, SSL_SESSION *session,
                                 const char *verify_ip) {
    if (ctx == nullptr || ssl != nullptr || sock < 0) {
        SW_LOG_ERROR(kConnectLogName, "ssl_connect parameter error");
        sw::set_detail_error(SSL_DETAIL_ARGUMENT, 0, 0);
        return -1;
    }
    return prepare(ssl, ctx, sock, kConnectLogName, session, verify_ip);
}

TlsStep TlsConnection::handshake_step() {
    if (ssl == nullptr) return TlsStep::Failed;
    return handshake_call(ssl.get(), true, kConnectLogName, "SSL_connect");
}

void TlsConnection::report_handshake_time_out() {
    const char *const fn = kConnectLogName;
    SW_LOG_ERROR(fn, "SSL_connect failed. Error:%s", ssl != nullptr ? SSL_state_string(ssl.get()) : "");
    sw::report_tls_failure(fn, "SSL_connect", SSL_DETAIL_HANDSHAKE, ZRT_ERR_TIMEDOUT);
    sw::set_detail_text("no answer in time (%d)", ZRT_ERR_TIMEDOUT);
    SW_LOG_ERROR(fn, "SSL_connect failed! socket err:%d", ZRT_ERR_TIMEDOUT);
}

int TlsConnection::write(const void *buf, int len) {
    if (ssl == nullptr) return -1;
    if (buf == nullptr || len <= 0) {
        SW_LOG_ERROR(kWriteLogName, "ssl_send parameter error");
        return -1;
    }
    // SSL_get_error reads the thread's queue: what an earlier call left there
    // (another connection's failure, the host's own OpenSSL use) would turn
    // this write's would-block into a failure.
    ERR_clear_error();
    int n = SSL_write(ssl.get(), buf, len);
    want_write_ = false;
    if (n >= 0) return n;
    int e = SSL_get_error(ssl.get(), n);
    // Would block (or a signal came): the step is tried again once the
    // socket is ready the way OpenSSL asks.
    if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
        want_write_ = e == SSL_ERROR_WANT_WRITE;
        return 0;
    }
    // The detail error keeps SSL_get_error's value, as the line names it.
    sw::report_tls_failure_as(SSL_DETAIL_TLS_WRITE, step_system_error(ssl.get(), n),
                              [&](const sw::TlsQueue &q) {
                                  SW_LOG_ERROR(kWriteLogName,
                                               "SSL_write failed! SSL error:%d Error:%s", e,
                                               q.reason());
                                  return e;
                              });
    return -1;
}

int TlsConnection::read(void *buf, int len) {
    const char *const fn = kReadLogName;
    if (ssl == nullptr) return -1;
    if (buf == nullptr || len <= 0) {
        SW_LOG_ERROR(fn, "ssl_recv parameter error");
        return -1;
    }
    ERR_clear_error();  // as in write: only this read's own entries count
    int n = SSL_read(ssl.get(), buf, len);
    want_write_ = false;
    if (n > 0) return n;
    int e = SSL_get_error(ssl.get(), n);
    int s1 = ZRT_GetSystemLastError();
    // Nothing yet, or a signal ended the socket call: no failure either way.
    if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) &&
        (ZRT_IsWouldBlock(s1) || s1 == ZRT_ERR_INTERRUPTED)) {
        want_write_ = e == SSL_ERROR_WANT_WRITE;
        return 0;
    }
    // A failure in the protocol leaves the system error untouched; a failed
    // socket call's is read again, as the lines name it.
    int system_error = (e == SSL_ERROR_SSL || e == SSL_ERROR_ZERO_RETURN) ? 0 : s1;
    if (e == SSL_ERROR_SYSCALL) system_error = ZRT_GetSystemLastError();
    // A socket call that failed with nothing on the queue: interrupted or
    // would block is no failure, anything else a failure without an entry.
    const bool bare_syscall = e == SSL_ERROR_SYSCALL && n == -1 && ERR_peek_error() == 0;
    if (bare_syscall) {
        SW_LOG_ERROR(fn, "ret == -1 && ERR_get_error() == 0. syserr:%d", system_error);
        if (system_error == ZRT_ERR_INTERRUPTED || ZRT_IsWouldBlock(system_error)) return 0;
    }
    sw::report_tls_failure_as(SSL_DETAIL_TLS_READ, system_error, [&](const sw::TlsQueue &q) {
        switch (e) {
        case SSL_ERROR_SYSCALL:
            if (bare_syscall) break;
            // The comma after the error number is a full-width one in the
            // log's byte form (0xA3 0xAC).
            SW_LOG_ERROR(fn,
                         "SSL_read Error. SSL_read return:%d, SSL error:%d"
                         "\xA3\xAC"
                         "ERR_peek_last_error():%d",
                         n, e, queue_code(q.last));
            SW_LOG_ERROR(fn, "SSL_read error. ERR_get_error:%d ", q.entry());
            SW_LOG_ERROR(fn, "SSL_read error. ERR_peek_error:%d ", queue_code(q.next));
            SW_LOG_ERROR(fn, "SSL_read error. ZRT_GetSystemLastError:%d ", system_error);
            break;
        default:
            SW_LOG_ERROR(fn, "SSL_read Error.SSL_read return:%d, SSL error:%d", n, e);
            if (e != SSL_ERROR_ZERO_RETURN && q.first != 0)
                SW_LOG_ERROR(fn, "SSL_read failed! Error:%s", q.reason());
            break;
        }
        return q.entry();
    });
    return e == SSL_ERROR_ZERO_RETURN ? -2 : -1;
}

namespace {

// A new connection after a finished handshake, or null: the object is
// allocated, the handshake member runs, and a failed one frees it again.
template <typename Handshake>
std::unique_ptr<TlsConnection> new_connection(const char *function, Handshake handshake) {
    std::unique_ptr<TlsConnection> obj(new (std::nothrow) TlsConnection);
    if (obj == nullptr) {
        SW_LOG_NOMEM(function);
        sw::set_detail_error_sys(SSL_DETAIL_TLS_ALLOC);
        return nullptr;
    }
    if (handshake(*obj) != 0) return nullptr;
    return obj;
}

}  // namespace

void TlsConnection::close_notify() {
    if (ssl == nullptr) return;
    // A best-effort notice. What it leaves on the thread's queue (such as
    // "shutdown while in init") is nobody's failure, and would be read as the
    // failure of the next TLS read or write on this thread.
    SSL_shutdown(ssl.get());
    ERR_clear_error();
}

std::unique_ptr<TlsConnection> connect_tls(SSL_CTX *ctx, int sock, SSL_SESSION *session,
                                           const char *verify_ip) {
    return new_connection(kConnectExportLogName, [&](TlsConnection &obj) {
        return obj.connect(ctx, sock, session, verify_ip);
    });
}

}  // namespace sw

using sw::TlsConnection;
using sw::TlsContext;

extern "C" SEALWIRE_API void *SEALWIRE_CALL ssl_connect(void *hssl_ctx, int sock) try {
    // A null context has a line of its own.
    if (hssl_ctx == nullptr) {
        SW_LOG_ERROR(__func__, "parameter error. hssl_ctx = NULL");
        return nullptr;
    }
    const TlsContext *ctx = sw::live<TlsContext>(hssl_ctx, sw::HandleKind::TlsContext);
    if (ctx == nullptr) return sw::refuse<void *>(__func__, nullptr);
    std::unique_ptr<TlsConnection> conn = sw::connect_tls(ctx->ctx.get(), sock, nullptr);
    if (conn == nullptr) return nullptr;
    return sw::hand_out_handle(std::move(conn), sw::HandleKind::TlsConnection);
} catch (...) {
    return sw::failed_at_boundary<void *>(__func__, nullptr);
}

extern "C" SEALWIRE_API void *SEALWIRE_CALL ssl_accept(void *hssl_ctx, int sock) try {
    const TlsContext *ctx = sw::live<TlsContext>(hssl_ctx, sw::HandleKind::TlsContext);
    if (ctx == nullptr) return sw::refuse<void *>(__func__, nullptr);
    std::unique_ptr<TlsConnection> conn = sw::new_connection(
        __func__, [&](TlsConnection &obj) { return obj.accept(ctx->ctx.get(), sock); });
    if (conn == nullptr) return nullptr;
    return sw::hand_out_handle(std::move(conn), sw::HandleKind::TlsConnection);
} catch (...) {
    return sw::failed_at_boundary<void *>(__func__, nullptr);
}

extern "C" SEALWIRE_API int SEALWIRE_CALL ssl_send(void *hssl, const void *buf, int len) try {
    TlsConnection *conn = sw::live<TlsConnection>(hssl, sw::HandleKind::TlsConnection);
    if (conn == nullptr) return sw::refuse(__func__, -1);
    int n = conn->write(buf, len);
    return n < 0 ? -1 : n;
} catch (...) {
    return sw::failed_at_boundary(__func__, -1);
}

extern "C" SEALWIRE_API int SEALWIRE_CALL ssl_recv(void *hssl, void *buf, int len) try {
    TlsConnection *conn = sw::live<TlsConnection>(hssl, sw::HandleKind::TlsConnection);
    if (conn == nullptr) return sw::refuse(__func__, -1);
    int n = conn->read(buf, len);
    return n < 0 ? -1 : n;
} catch (...) {
    return sw::failed_at_boundary(__func__, -1);
}

extern "C" SEALWIRE_API int SEALWIRE_CALL ssl_close(void *hssl) try {
    // The close notice goes out before the SSL is freed with the object.
    if (!sw::destroy_handle<TlsConnection>(hssl, sw::HandleKind::TlsConnection,
                                        [](TlsConnection &conn) { conn.close_notify(); }))
        return sw::refuse(__func__, -1);
    return 0;
} catch (...) {
    return sw::failed_at_boundary(__func__, -1);
}

extern "C" SEALWIRE_API int SEALWIRE_CALL ssl_verify_cert(void *hssl, const char *subject,
                                                          const char *issuer) try {
    const TlsConnection *conn = sw::live<TlsConnection>(hssl, sw::HandleKind::TlsConnection);
    if (subject == nullptr || issuer == nullptr || conn == nullptr)
        return sw::refuse(__func__, -1);
    SSL *ssl = conn->ssl.get();
    if (ssl == nullptr) return -1;
    const sw::X509Ptr cert(SSL_get1_peer_certificate(ssl));
    if (cert == nullptr) return -1;
    // Whole names, as long as they are: a fixed buffer would drop the
    // trailing components and let a prefix pass.
    const sw::OsslTextPtr subject_name = sw::oneline_name(X509_get_subject_name(cert.get()));
    const sw::OsslTextPtr issuer_name = sw::oneline_name(X509_get_issuer_name(cert.get()));
    if (subject_name == nullptr || issuer_name == nullptr ||
        std::strcmp(subject, subject_name.get()) != 0 ||
        std::strcmp(issuer, issuer_name.get()) != 0)
        return -1;
    // Names alone can be copied into any certificate: the chain must also
    // have verified against the trusted roots.
    if (SSL_get_verify_result(ssl) != X509_V_OK) return -1;
    return 0;
} catch (...) {
    return sw::failed_at_boundary(__func__, -1);
}

extern "C" SEALWIRE_API int SEALWIRE_CALL ssl_get_peer_subject(void *hssl, char *buf,
                                                               int buf_len) try {
    const TlsConnection *conn = sw::live<TlsConnection>(hssl, sw::HandleKind::TlsConnection);
    if (conn == nullptr || buf == nullptr || buf_len <= 0) return sw::refuse(__func__, -1);
    buf[0] = '\0';
    SSL *ssl = conn->ssl.get();
    if (ssl == nullptr) return -1;
    // A server that did not ask for one has no peer certificate.
    const X509 *cert = SSL_get0_peer_certificate(ssl);
    if (cert == nullptr) return -1;
    // The form ssl_verify_cert compares, whole or not at all.
    const sw::OsslTextPtr name = sw::oneline_name(X509_get_subject_name(cert));
    if (name == nullptr) return -1;
    const size_t len = std::strlen(name.get());
    if (len >= static_cast<size_t>(buf_len)) return -1;
    std::memcpy(buf, name.get(), len + 1);
    return 0;
} catch (...) {
    return sw::failed_at_boundary(__func__, -1);
}
