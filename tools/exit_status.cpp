#include "exit_status.h"

#include "common.h"

#include <sealwire.h>

#include <cerrno>

namespace tool {

namespace {

// OpenSSL's error-queue entries carry their library in the top byte; the
// server check puts X509's verify result (a small number) or 0 there.
bool is_verify_result(int ssl) { return ssl >= 0 && ssl < 0x10000; }

bool timed_out(const DetailError &d) {
    return d.system == ETIMEDOUT || d.code == SSL_DETAIL_WAIT;
}

}  // namespace

const std::vector<ExitStatusKind> &send_exit_statuses() {
    static const std::vector<ExitStatusKind> kinds = {
        {kExitOk, "ok"},
        {kExitFailed, "failed"},
        {kExitUsage, "usage"},
        {kExitConnect, "connect"},
        {kExitReplyMalformed, "reply-malformed"},
        {kExitNoMemory, "no-memory"},
        {kExitTimedOut, "timed-out"},
        {kExitTlsHandshake, "tls-handshake"},
        {kExitNoReply, "no-reply"},
        {kExitNotSent, "not-sent"},
        {kExitNotTrusted, "not-trusted"},
        {kExitReplyTooLong, "reply-too-long"},
    };
    return kinds;
}

const char *exit_status_kind(int status) {
    for (const ExitStatusKind &k : send_exit_statuses())
        if (k.status == status) return k.kind;
    return "";
}

int send_exit_status(int rc, const DetailError &d) {
    switch (rc) {
    case SSL_TCP_OK: return kExitOk;
    case SSL_TCP_ERR_CONNECT:
        if (timed_out(d)) return kExitTimedOut;
        switch (d.code) {
        case SSL_DETAIL_SOCKET: return kExitConnect;
        case SSL_DETAIL_CONNECT:
            // A connect that ends by its bound leaves no error, or one still in progress.
            return d.system == 0 || d.system == EINPROGRESS ? kExitTimedOut : kExitConnect;
        case SSL_DETAIL_HANDSHAKE:
            // The server check refuses with the verify result and no system
            // error; a failed handshake leaves OpenSSL's entry or an errno.
            return d.system == 0 && is_verify_result(d.ssl) ? kExitNotTrusted : kExitTlsHandshake;
        default: return kExitFailed;  // TLS could not be set up here
        }
    case SSL_TCP_ERR_SEND: return timed_out(d) ? kExitTimedOut : kExitNotSent;
    case SSL_TCP_ERR_CLOSED: return timed_out(d) ? kExitTimedOut : kExitNoReply;
    case SSL_TCP_ERR_TIMEOUT: return kExitTimedOut;
    case SSL_TCP_ERR_NOMEM: return kExitNoMemory;
    case SSL_TCP_ERR_DECODE:
    case SSL_TCP_ERR_HEAD: return kExitReplyMalformed;
    case SSL_TCP_ERR_ROOM: return kExitReplyTooLong;
    default: return kExitFailed;  // an argument or the request body refused
    }
}

}  // namespace tool
