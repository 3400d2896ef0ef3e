// sw::ExchangeConnection: carries one request/response exchange over TCP,
// with TLS on top when asked; all time-outs in milliseconds.
#pragma once

#include <cstdint>
#include <memory>

#include "tls/tls_context.h"
#include "tls/tls_connection.h"

#include "transport/recv_buffer.h"
#include "transport/socket_owner.h"
#include "transport/tls_session_cache.h"
#include "zrt/zrt.h"

struct ssl_msg;

namespace sw {

class RequestEncoder;

// One exchange's settings, as ssl_tcp_send_msg received them.
struct ExchangeSettings {
    const char *ip;    // a dotted IPv4 address or an IPv6 literal
    int port;          // 1-65535
    bool use_tls;      // TLS on top of the connection
    const char *key;   // the AES key string (may be null for plain bodies)
    int timeout;       // milliseconds, for the connect and for each wait
};

constexpr int kSocketBufSize = 262144;
constexpr int kHeadAttemptMs = 100;
// The receive time-out of a head attempt's blocking read: the kernel times
// it in scheduler ticks, late by several milliseconds under load, so it
// takes half an attempt and the exact wait takes the rest.
constexpr int kHeadReadBoundMs = 50;

// How many empty attempts of kHeadAttemptMs the head wait makes before it
// gives up: the time-out over 100 ms, at least one.
inline int head_wait_attempts(int timeout) {
    return timeout / kHeadAttemptMs < 1 ? 1 : timeout / kHeadAttemptMs;
}

// True for a dotted IPv4 address or an IPv6 literal (optionally with a
// scope) and a port of 1-65535: what connect accepts.
bool valid_peer_address(const char *ip, int port);
// The same, filling addr; false for anything else, which must not turn into
// 0.0.0.0 (the local host) or into another port.
bool parse_peer_address(const char *ip, int port, ZRT_SockAddr *addr);

// A plain transfer that moved nothing because the socket would block.
bool would_block(int n);
// The end of a plain read that was made: its detail error when it moved
// nothing, -2 for a closed connection, and its INFO line.
int plain_read_done(int n);

class ExchangeConnection {
public:
    // Takes the thread's receive buffer, or allocates one; has_buffer() tells
    // whether that worked.
    ExchangeConnection();
    // Without a receive buffer of its own: a job of a batch.
    explicit ExchangeConnection(ThreadRecvBuffer::None);
    ~ExchangeConnection();
    ExchangeConnection(const ExchangeConnection &) = delete;
    ExchangeConnection &operator=(const ExchangeConnection &) = delete;

    bool has_buffer() const { return receive_buffer.data() != nullptr; }

    // The connect and, over TLS, the handshake, both within the time-out:
    // SSL_TCP_OK or SSL_TCP_ERR_CONNECT (an address that does not parse is
    // refused before a socket is made; every failure leaves its detail error).
    int connect(const ExchangeSettings &settings);
    // One transfer of at most len bytes, waiting up to timeout when the
    // socket is not ready: the bytes moved (> 0), 0 on a time-out, -2 (a
    // receive) when the peer closed, -1 on failure.
    int send_some(const unsigned char *buf, int len, int timeout);
    int receive_some(unsigned char *buf, int len, int timeout);
    // Exactly len bytes, one transfer after another: 0, or -1 once one
    // moved nothing.
    int send_all(const unsigned char *buf, int len, int timeout);
    int receive_all(unsigned char *buf, int len, int timeout);
    // At least the 32 head bytes into receive_buffer, in attempts of 100 ms:
    // SSL_TCP_OK, SSL_TCP_ERR_TIMEOUT or SSL_TCP_ERR_CLOSED.
    int receive_head(int timeout);
    int close();
    // One exchange, from the connect on, driven as the one job of its thread
    // (sw::ExchangeMachine), for a request whose body `encoder` holds already; request gives its cmd and extra. reply.buf_len is read on
    // entry as the room in reply.buf; buf_len and extra are written only on
    // success. The export's result: SSL_TCP_OK or an SSL_TCP_ERR_* code, every
    // failure with a detail error of its own.
    int exchange(const ExchangeSettings &settings, RequestEncoder &encoder,
                 const ssl_msg &request, ssl_msg &reply);
    // The same over the connection this object holds already (its tls
    // set up by the caller): no connect, no handshake.
    int exchange_on_connection(const ExchangeSettings &settings, RequestEncoder &encoder,
                               const ssl_msg &request, ssl_msg &reply);

private:
    // receive_some; wait_first (plain TCP only): wait before the first
    // read, where the data cannot have come yet (the reply to a request just
    // sent). A TLS read always tries first: the TLS layer may hold data that
    // no wait on the socket reports.
    int receive(unsigned char *buf, int len, int timeout, bool wait_first);
    // One head attempt of kHeadAttemptMs (plain TCP, ZRT_BLOCKING_HEAD_READS)
    // that begins with a blocking read bounded by kHeadReadBoundMs, which
    // takes a reply that comes in time with one system call, and waits the
    // rest of the attempt only when nothing came: what receive() gives for a
    // wait of that long and a read, with the same line and detail errors.
public:
    int head_attempt(unsigned char *buf, int len);

    bool use_tls = false;
    bool check_reply_digest = false;  // the setting, taken at connect
    // The library's own context and connection, used through their members
    // (never through the exports, which take only the host's handles).
    std::unique_ptr<TlsContext> tls_context;
    std::unique_ptr<TlsConnection> tls;
    SocketOwner socket;  // -1 until connected
    // kRecvBufSize bytes on the heap, never on the caller's stack (a host
    // thread may have little of it), kept by the thread between exchanges;
    // empty when the allocation failed. Only the first `received` bytes are
    // ever read, so the buffer is never cleared: that would cost two 100 KB
    // writes per exchange.
    ThreadRecvBuffer receive_buffer;
    int received = 0;
    // The server's address and port: the key of its TLS session.
    SessionKey peer_key;
};

}  // namespace sw
