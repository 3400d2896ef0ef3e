// ssl_tcp_client: carries one request/response exchange over TCP, with TLS
// on top when asked; all time-outs in milliseconds.
#pragma once

#include <cstdint>
#include <memory>

#include "tls/tls_context.h"
#include "tls/tls_connection.h"

#include "transport/recv_buffer.h"
#include "transport/socket_owner.h"
#include "transport/tls_session_cache.h"

class ssl_tcp_parser;
struct ssl_msg;

// One exchange's settings, as ssl_tcp_send_msg received them.
struct ExchangeSettings {
    const char *ip;    // a dotted IPv4 address or an IPv6 literal
    int port;          // 1-65535
    bool use_ssl;      // TLS on top of the connection
    const char *key;   // the AES key string (may be null for plain bodies)
    int timeout;       // milliseconds, for the connect and for each wait
};

using sw::kRecvBufSize;
constexpr int kSocketBufSize = 262144;
constexpr int kHeadAttemptMs = 100;

// How many empty attempts of kHeadAttemptMs the head wait makes before it
// gives up: the time-out over 100 ms, at least one.
inline int head_wait_attempts(int timeout) {
    return timeout / kHeadAttemptMs < 1 ? 1 : timeout / kHeadAttemptMs;
}

// True for a dotted IPv4 address or an IPv6 literal (optionally with a
// scope) and a port of 1-65535: what tcp_connect accepts.
bool valid_peer_address(const char *ip, int port);

class ssl_tcp_client {
public:
    // Takes the thread's receive buffer, or allocates one; has_buffer() tells
    // whether that worked.
    ssl_tcp_client();
    ~ssl_tcp_client();
    ssl_tcp_client(const ssl_tcp_client &) = delete;
    ssl_tcp_client &operator=(const ssl_tcp_client &) = delete;

    bool has_buffer() const { return recv_buf.data() != nullptr; }

    // SSL_TCP_OK or SSL_TCP_ERR_CONNECT (an address that does not parse is
    // refused before a socket is made; every failure leaves its detail error).
    int tcp_connect(const ExchangeSettings &settings);
    int SendWithTimeOut(const unsigned char *buf, int len, int timeout);
    int SendAllWithTimeOut(const unsigned char *buf, int len, int timeout);
    int RecvWithTimeOut(unsigned char *buf, int len, int timeout);
    int RecvAllWithTimeOut(unsigned char *buf, int len, int timeout);
    // At least the 32 head bytes into recv_buf, in attempts of 100 ms:
    // SSL_TCP_OK, SSL_TCP_ERR_TIMEOUT or SSL_TCP_ERR_CLOSED.
    int RecvHeadMsg(int timeout);
    int tcp_close();
    // One exchange on the connected object, for a request whose body `encoded`
    // holds already; request gives its cmd and extra. reply.buf_len is read on
    // entry as the room in reply.buf; buf_len and extra are written only on
    // success. The export's result: SSL_TCP_OK or an SSL_TCP_ERR_* code, every
    // failure with a detail error of its own.
    int tcp_send_wait(const ExchangeSettings &settings, ssl_tcp_parser &encoded,
                      const ssl_msg &request, ssl_msg &reply);

private:
    // RecvWithTimeOut; wait_first (plain TCP only): wait before the first
    // read, where the data cannot have come yet (the reply to a request just
    // sent). A TLS read always tries first: the TLS layer may hold data that
    // no wait on the socket reports.
    int Recv(unsigned char *buf, int len, int timeout, bool wait_first);

public:
    bool use_ssl = false;
    bool check_reply_digest = false;  // the setting, taken at connect
    // The library's own context and connection, used through their members
    // (never through the exports, which take only the host's handles).
    std::unique_ptr<sw::TlsContext> hssl_ctx;
    std::unique_ptr<sw::TlsConnection> hssl;
    sw::SocketOwner socket;  // -1 until connected
    // kRecvBufSize bytes on the heap, never on the caller's stack (a host
    // thread may have little of it), kept by the thread between exchanges;
    // empty when the allocation failed. Only the first recv_len bytes are
    // ever read, so the buffer is never cleared: that would cost two 100 KB
    // writes per exchange.
    sw::ThreadRecvBuffer recv_buf;
    int recv_len = 0;
    // The server's address and port: the key of its TLS session.
    sw::SessionKey peer_key;
};
