#include "transport/exchange_connection.h"

#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include "core/detail_error.h"
#include "core/log.h"
#include "core/out_buffer.h"
#include "crypto/digest.h"
#include "msg/reply_decoder.h"
#include "msg/request_encoder.h"
#include "sealwire.h"
#include "tls/tls_connection.h"
#include "transport/exchange_log_names.h"
#include "transport/exchange_machine.h"
#include "transport/tls_policy.h"
#include "transport/tls_session_cache.h"
#include "zrt/zrt.h"

namespace sw {
namespace {

// Keeps the session of a finished TLS connection for the next exchange
// with the same server; one the server gave no ticket for is not kept.
void keep_session(const SessionKey &key, const TlsConnection &conn) {
    SSL *ssl = conn.ssl.get();
    if (ssl == nullptr) return;
    const SessionPtr session(SSL_get1_session(ssl));
    store_session(key, session.get(), SSL_get_SSL_CTX(ssl));
}

}  // namespace

bool parse_peer_address(const char *ip, int port, ZRT_SockAddr *addr) {
    std::memset(addr, 0, sizeof *addr);
    if (ip == nullptr || port < 1 || port > 65535) return false;
    return ZRT_MakeAddr(ip, port, addr) == 0;  // a mapped IPv6 address is its IPv4 one
}

bool valid_peer_address(const char *ip, int port) {
    ZRT_SockAddr addr;
    return parse_peer_address(ip, port, &addr);
}

ExchangeConnection::ExchangeConnection() = default;

ExchangeConnection::~ExchangeConnection() { close(); }

ExchangeConnection::ExchangeConnection(ThreadRecvBuffer::None)
    : receive_buffer(ThreadRecvBuffer::None{}) {}

int ExchangeConnection::connect(const ExchangeSettings &settings) {
    ExchangeMachine machine(*this, true, receive_buffer.data());
    machine.start_connect(settings);
    drive_one(machine);
    return machine.result();
}

// Send and receive try the socket first and wait only when it would block:
// a wait that would find the socket ready at once costs a system call per
// transfer. What is moved, logged and left in the detail error is the same
// as when every transfer waits first.
namespace {

// Waits for sock (read or write); > 0 ready, else the result to return,
// with the detail error set: a time-out reports the system's time-out
// error, not whatever an earlier call left behind.
int wait_ready(int sock, bool for_read, int timeout) {
    const int r = ZRT_WaitReady(sock, !for_read, timeout);
    if (r < 0) {
        set_detail_error_sys(SSL_DETAIL_WAIT);
        return r;
    }
    if (r == 0) {
        set_detail_error(SSL_DETAIL_WAIT, 0, ZRT_ERR_TIMEDOUT);
        return 0;
    }
    return 1;
}

// A transfer that moved nothing: the system error only when the call failed
// (n < 0); a closed connection or an empty send sets none.
void transfer_failed(int code, int n) {
    set_detail_error(code, 0, n < 0 ? ZRT_GetSystemLastError() : 0);
}

}  // namespace

bool would_block(int n) { return n < 0 && ZRT_IsWouldBlock(ZRT_GetSystemLastError()); }

int plain_read_done(int n) {
    if (n == 0) set_detail_failure(SSL_DETAIL_RECV, 0, 0, "the peer closed the connection");
    if (n < 0) transfer_failed(SSL_DETAIL_RECV, n);
    if (n == 0) n = -2;  // the peer closed the connection
    SW_LOG_INFO(kExchangeReceiveLogName, "ZRT_Recv len:%d", n);
    return n;
}

int ExchangeConnection::send_some(const unsigned char *buf, int len, int timeout) {
    const char *const fn = kExchangeSendLogName;
    const int sock = socket.get();
    if (!use_tls) {
        int n = ZRT_Send(sock, buf, len);
        if (would_block(n)) {
            const int r = wait_ready(sock, false, timeout);
            if (r <= 0) return r;
            n = ZRT_Send(sock, buf, len);
        }
        if (n <= 0) transfer_failed(SSL_DETAIL_SEND, n);
        SW_LOG_INFO(fn, "ZRT_Send len:%d", n);
        return n;
    }
    for (;;) {
        const int n = tls->write(buf, len);
        SW_LOG_INFO(fn, "ssl_send len:%d", n);
        if (n != 0) return n;
        // The TLS write would block: wait for room.
        const int r = wait_ready(sock, false, timeout);
        if (r <= 0) return r;
    }
}

namespace {

// Moves exactly len bytes with one transfer after another; the first result
// of 0 or less (time-out, close, failure) ends it with -1.
template <typename Byte, typename Transfer>
int transfer_all(Byte *buf, int len, Transfer transfer) {
    if (buf == nullptr || len <= 0) return -1;
    for (int done = 0; done < len;) {
        const int n = transfer(buf + done, len - done);
        if (n <= 0) return -1;
        done += n;
    }
    return 0;
}

}  // namespace

int ExchangeConnection::send_all(const unsigned char *buf, int len, int timeout) {
    if (buf == nullptr || len <= 0) return -1;
    ExchangeMachine machine(*this, true, receive_buffer.data());
    machine.start_send(buf, len, timeout);
    drive_one(machine);
    return machine.result() == SSL_TCP_OK ? 0 : -1;
}

int ExchangeConnection::receive_some(unsigned char *buf, int len, int timeout) {
    return receive(buf, len, timeout, false);
}

int ExchangeConnection::receive(unsigned char *buf, int len, int timeout, bool wait_first) {
    const int sock = socket.get();
    if (!use_tls) {
        int n = -1;
        if (!wait_first) n = ZRT_Recv(sock, buf, len);
        if (wait_first || would_block(n)) {
            const int r = wait_ready(sock, true, timeout);
            if (r <= 0) return r;
            n = ZRT_Recv(sock, buf, len);
        }
        return plain_read_done(n);
    }
    if (tls == nullptr) {
        SW_LOG_ERROR(kExchangeTlsReadLogName, "ssl_recv parameter error");
        return -1;
    }
    for (;;) {
        // Also takes what the TLS layer already holds, which no wait on the
        // socket would report.
        const int n = tls->read(buf, len);
        if (n > 0) return n;
        if (n == -2) return -2;
        if (n < 0) return -1;
        // Nothing to read yet (a partial record or a post-handshake message).
        const int r = wait_ready(sock, true, timeout);
        if (r <= 0) return r;
    }
}

int ExchangeConnection::receive_all(unsigned char *buf, int len, int timeout) {
    return transfer_all(buf, len,
                        [&](unsigned char *p, int n) { return receive_some(p, n, timeout); });
}

int ExchangeConnection::head_attempt(unsigned char *buf, int len) {
    const int sock = socket.get();
    const auto started = std::chrono::steady_clock::now();
    int n = ZRT_RecvInMode(sock, buf, len);
    // A signal ended the read, not the attempt: the rest of it waits below.
    if (n < 0) {
        const int err = ZRT_GetSystemLastError();
        if (ZRT_IsWouldBlock(err) || err == ZRT_ERR_INTERRUPTED) {
            // The rest of the attempt with the exact wait.
            const long long spent = std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now() - started)
                                        .count();
            const int left = static_cast<int>((kHeadAttemptMs * 1000LL - spent + 999) / 1000);
            if (left <= 0) {
                set_detail_error(SSL_DETAIL_WAIT, 0, ZRT_ERR_TIMEDOUT);
                return 0;
            }
            const int r = wait_ready(sock, true, left);
            if (r <= 0) return r;
            n = ZRT_Recv(sock, buf, len);
        }
    }
    return plain_read_done(n);
}

int ExchangeConnection::receive_head(int timeout) {
    ExchangeMachine machine(*this, true, receive_buffer.data());
    machine.start_head(timeout);
    drive_one(machine);
    return machine.result();
}

int ExchangeConnection::close() {
    if (use_tls) {
        if (tls != nullptr) {
            keep_session(peer_key, *tls);
            tls->close_notify();
            tls.reset();
        }
        tls_context.reset();
    }
    socket.reset();
    return 0;
}

int ExchangeConnection::exchange(const ExchangeSettings &settings, RequestEncoder &encoder,
                                  const ssl_msg &request, ssl_msg &reply_msg) {
    ExchangeMachine machine(*this, true, receive_buffer.data());
    machine.start_exchange(settings, encoder, request, reply_msg);
    drive_one(machine);
    return machine.result();
}

int ExchangeConnection::exchange_on_connection(const ExchangeSettings &settings,
                                               RequestEncoder &encoder, const ssl_msg &request,
                                               ssl_msg &reply_msg) {
    ExchangeMachine machine(*this, true, receive_buffer.data());
    machine.start_on_connection(settings, encoder, request, reply_msg);
    drive_one(machine);
    return machine.result();
}

}  // namespace sw
