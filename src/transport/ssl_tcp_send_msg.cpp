// ssl_tcp_send_msg: one framed request to a server or device and its reply,
// over a connection opened and closed for this call.
#include "core/boundary_guard.h"
#include "core/detail_error.h"
#include "core/log.h"
#include "core/out_buffer.h"
#include "msg/request_encoder.h"
#include "sealwire.h"
#include "transport/exchange_connection.h"

namespace {

// An argument refused before anything is opened: the parameter line and a
// detail error of this call.
int refuse_argument(const char *function) {
    sw::set_detail_error(SSL_DETAIL_ARGUMENT, 0, 0);
    return sw::refuse(function, SSL_TCP_ERR_PARAM);
}

}  // namespace

extern "C" SEALWIRE_API int SEALWIRE_CALL ssl_tcp_send_msg(const char *ip, int port,
                                                           const ssl_msg *req, ssl_msg *rsp,
                                                           const char *key, bool use_ssl,
                                                           int encrypt_type, int timeout) try {
    // Everything that can be refused is refused before a socket is made, so
    // that a bad call never reaches (or resets a connection to) the device.
    if (!sw::valid_peer_address(ip, port) || req == nullptr || rsp == nullptr ||
        req->buf == nullptr || req->buf_len <= 0 || rsp->buf == nullptr)
        return refuse_argument(__func__);
    // A packet whose size does not fit an int cannot be laid out or sent:
    // refused before the body is encoded.
    if (!sw::fits_int(sw::RequestEncoder::packet_size_for(req->buf_len, encrypt_type)))
        return refuse_argument(__func__);
    sw::RequestEncoder request;
    if (request.encode_body(req->buf, req->buf_len, key, encrypt_type) != 0) {
        SW_LOG_ERROR(__func__, "EncryptMsg failed.");
        sw::set_detail_error(SSL_DETAIL_ENCODE, 0, 0);
        return SSL_TCP_ERR_ENCODE;
    }
    // The object is small; its 100 KB receive buffer is the thread's, on the heap.
    sw::ExchangeConnection client;
    if (!client.has_buffer()) {
        SW_LOG_NOMEM(__func__);
        sw::set_detail_error(SSL_DETAIL_NOMEM, 0, 0);
        return SSL_TCP_ERR_NOMEM;
    }
    const sw::ExchangeSettings settings{ip, port, use_ssl, key, timeout};
    const int r = client.exchange(settings, request, *req, *rsp);
    client.close();
    return r;
} catch (...) {
    sw::set_detail_error(SSL_DETAIL_NOMEM, 0, 0);
    return sw::failed_at_boundary(__func__, SSL_TCP_ERR_NOMEM);
}
