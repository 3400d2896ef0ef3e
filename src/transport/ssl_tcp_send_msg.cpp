// ssl_tcp_send_msg: one framed request to a server or device and its reply,
// over a connection opened and closed for this call.
#include "core/boundary_guard.h"
#include "core/log.h"
#include "sealwire.h"
#include "transport/ssl_tcp_client.h"

namespace {

// Internal results of tcp_send_wait to the public codes.
int public_code(int r) {
    switch (r) {
    case 0: return SSL_TCP_OK;
    case -1: return SSL_TCP_ERR_PARAM;
    case -2: return SSL_TCP_ERR_ENCODE;
    case -3: return SSL_TCP_ERR_DECODE;
    case -4: return SSL_TCP_ERR_SEND;
    case -5: return SSL_TCP_ERR_TIMEOUT;
    case -6: return SSL_TCP_ERR_NOMEM;
    case -7: return SSL_TCP_ERR_CLOSED;
    case -8: return SSL_TCP_ERR_HEAD;
    case -9: return SSL_TCP_ERR_ROOM;
    default: return SSL_TCP_ERR_PARAM;
    }
}

}  // namespace

extern "C" SEALWIRE_API int SEALWIRE_CALL ssl_tcp_send_msg(const char *ip, int port,
                                                           const ssl_msg *req, ssl_msg *rsp,
                                                           const char *key, bool use_ssl,
                                                           int encrypt_type, int timeout) try {
    if (ip == nullptr || ip[0] == '\0' || port == 0 || req == nullptr || rsp == nullptr) {
        SW_LOG_PARAM_ERROR("ssl_tcp_send_msg");
        return SSL_TCP_ERR_PARAM;
    }
    // About 100 KB of this thread's stack; lives for this call only.
    ssl_tcp_client client;
    if (client.tcp_connect(ip, port, use_ssl, encrypt_type, timeout) != 0)
        return SSL_TCP_ERR_CONNECT;
    const int r = client.tcp_send_wait(key, req->cmd, req->buf, req->buf_len, req->extra,
                                       rsp->buf, &rsp->buf_len, &rsp->extra, timeout);
    client.tcp_close();
    return public_code(r);
} catch (...) {
    return sw::failed_at_boundary("ssl_tcp_send_msg", SSL_TCP_ERR_NOMEM);
}
