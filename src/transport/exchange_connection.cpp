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
#include "transport/tls_policy.h"
#include "transport/tls_session_cache.h"
#include "zrt/zrt.h"

namespace sw {
namespace {

SessionKey address_key(const ZRT_SockAddr &addr) {
    const ZRT_AddrParts parts = ZRT_GetAddrParts(&addr);
    if (parts.v6) return session_key_v6(parts.ipv6, parts.scope, parts.port);
    return session_key(parts.ipv4, parts.port);
}

// Keeps the session of a finished TLS connection for the next exchange
// with the same server; one the server gave no ticket for is not kept.
void keep_session(const SessionKey &key, const TlsConnection &conn) {
    SSL *ssl = conn.ssl.get();
    if (ssl == nullptr) return;
    const SessionPtr session(SSL_get1_session(ssl));
    store_session(key, session.get(), SSL_get_SSL_CTX(ssl));
}

// The handshake runs on a blocking socket whose reads and writes are
// bounded: a step that "would block" there ran out of its bound. The detail
// error says so with the system's time-out error.
void report_handshake_time_out() {
    int code = 0, ssl_error = 0, system_error = 0;
    if (get_detail_error(&code, &ssl_error, &system_error) && code == SSL_DETAIL_HANDSHAKE &&
        ZRT_IsWouldBlock(system_error))
        set_detail_error(code, ssl_error, ZRT_ERR_TIMEDOUT);
}

// Fills addr from a dotted IPv4 address or an IPv6 literal (with a scope
// or not) and a port of 1-65535; false for anything else, which must not
// turn into 0.0.0.0 (the local host) or into another port.
bool parse_peer_address(const char *ip, int port, ZRT_SockAddr *addr) {
    std::memset(addr, 0, sizeof *addr);
    if (ip == nullptr || port < 1 || port > 65535) return false;
    return ZRT_MakeAddrByString(ZRT_AF_INET, ip, port, addr) == 0 ||
           ZRT_MakeAddrByString(ZRT_AF_INET6, ip, port, addr) == 0;
}

// The address the host check matches against the certificate: the literal
// without its scope, which names the local interface, not the server.
std::string address_without_scope(const char *ip) {
    const char *scope = std::strchr(ip, '%');
    return scope != nullptr ? std::string(ip, static_cast<size_t>(scope - ip)) : std::string(ip);
}

}  // namespace

bool valid_peer_address(const char *ip, int port) {
    ZRT_SockAddr addr;
    return parse_peer_address(ip, port, &addr);
}

ExchangeConnection::ExchangeConnection() = default;

ExchangeConnection::~ExchangeConnection() { close(); }

int ExchangeConnection::connect(const ExchangeSettings &settings) {
    const char *const fn = kExchangeConnectLogName;
    const char *const ip = settings.ip;
    const int port = settings.port;
    const int timeout = settings.timeout;
    constexpr int failed = SSL_TCP_ERR_CONNECT;
    ZRT_SockAddr addr;
    if (!parse_peer_address(ip, port, &addr)) {  // before any socket
        SW_LOG_ERROR(fn, "tcp_connect parameter error");
        return failed;
    }
    use_tls = settings.use_tls;
    // Settings that were not understood refuse every exchange rather than
    // leave the server unauthenticated; nothing is opened.
    const std::shared_ptr<const TlsPolicy> policy = current_tls_policy();
    if (check_settings(*policy) != 0) return failed;
    check_reply_digest = policy->check_reply_digest;
    ServerPins pins;
    if (choose_pins(*policy, ip, port, use_tls, &pins) != 0) return failed;

    // Closed on every failure below; the object owns it once connected.
    SocketOwner opened(ZRT_CreateTcpSocket(&addr));
    const int sock = opened.get();
    if (sock < 0) {
        set_detail_error_sys(SSL_DETAIL_SOCKET);
        return failed;
    }
    ZRT_SetBuffSize(sock, kSocketBufSize, kSocketBufSize);
    ZRT_SetNoDelay(sock, 1);
    // Linger 0: a close drops unsent data and resets the connection.
    ZRT_LingerOn(sock, 0);
    // Where it is cheaper (Windows); if it fails, each transfer switches.
    if (ZRT_PLAIN_EXCHANGE_NONBLOCKING && !use_tls) ZRT_SetNonBlock(sock, 1);

    peer_key = address_key(addr);
    if (ZRT_ConnectWithTimeOut(sock, &addr, timeout) < 0) {
        const int err = ZRT_GetSystemLastError();
        SW_LOG_ERROR(fn, "connect server or dev failed. ip:%s port:%d errid:%d", ip, port, err);
        set_detail_error(SSL_DETAIL_CONNECT, 0, err);
        return failed;
    }
    if (!use_tls) {
        socket = std::move(opened);
        return SSL_TCP_OK;
    }

    // One client context serves every exchange; a session kept from the
    // last exchange with this server is offered for resumption.
    tls_context = acquire_exchange_ctx(*policy);
    if (tls_context == nullptr) {
        SW_LOG_ERROR(fn, "ssl_create failed.");
        set_detail_error(SSL_DETAIL_TLS_ALLOC, 0, 0);
        return failed;
    }
    // The handshake runs on the blocking socket; bound each of its reads and
    // writes so that a peer that never answers cannot hold the call forever.
    ZRT_SetSendRecvTimeOut(sock, timeout > 0 ? timeout : 1);
    const SessionPtr session = find_session(peer_key);
    const bool check_host = policy->verify == TlsVerify::Host;
    const std::string host = check_host ? address_without_scope(ip) : std::string();
    tls = connect_tls(tls_context->ctx.get(), sock, session.get(),
                           check_host ? host.c_str() : nullptr);
    if (tls != nullptr && !checks_server(*policy, pins)) note_unauthenticated_server(*policy, fn);
    if (tls != nullptr && checks_server(*policy, pins) &&
        check_server(*policy, pins, tls->ssl.get()) != 0) {
        // Refused before any byte of the request, and its session is not
        // kept: no close alert, the connection is reset.
        tls.reset();
    }
    if (tls == nullptr) {
        SW_LOG_ERROR(fn, "ssl_connect failed.");
        report_handshake_time_out();
        tls_context.reset();
        return failed;
    }
    ZRT_SetSendRecvTimeOut(sock, 0);
    ZRT_SetNonBlock(sock, 1);
    socket = std::move(opened);
    return SSL_TCP_OK;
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

bool would_block(int n) { return n < 0 && ZRT_IsWouldBlock(ZRT_GetSystemLastError()); }

// The end of a plain read that was made: its detail error when it moved
// nothing, -2 for a closed connection, and its INFO line.
int plain_read_done(int n) {
    if (n <= 0) transfer_failed(SSL_DETAIL_RECV, n);
    if (n == 0) n = -2;  // the peer closed the connection
    SW_LOG_INFO(kExchangeReceiveLogName, "ZRT_Recv len:%d", n);
    return n;
}

// The reply is taken whatever its digest says (devices may send one they
// did not compute). Asked for with SEALWIRE_CHECK_REPLY_DIGEST=1, a digest
// that is not the body's MD5 is told in an INFO line, where a host or the
// sealwire command can see it; off by default, since it costs an MD5 of
// every reply (1.6 ms a MiB).
void note_digest_mismatch(const unsigned char *body, const ReplyDecoder &decoder) {
    const char *const fn = kExchangeLogName;
    char computed[kMd5HexLen + 1];
    if (!md5_hex(body, static_cast<int>(decoder.head.len), computed, fn)) return;
    if (std::memcmp(computed, decoder.digest, kMsgDigestSize) == 0) return;
    char received[kMsgDigestSize + 1];
    for (int i = 0; i < kMsgDigestSize; ++i) {
        const unsigned char c = static_cast<unsigned char>(decoder.digest[i]);
        received[i] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
    }
    received[kMsgDigestSize] = '\0';
    SW_LOG_INFO(fn, "reply digest %s is not the MD5 of its body (%s); the reply is taken as it came",
                received, computed);
}

}  // namespace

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
    return transfer_all(buf, len, [&](const unsigned char *p, int n) {
        return send_some(p, n, timeout);
    });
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
    if (n < 0) {
        const int err = ZRT_GetSystemLastError();
        if (err == ZRT_ERR_INTERRUPTED) {  // as a wait a signal ends
            set_detail_error(SSL_DETAIL_WAIT, 0, err);
            return -1;
        }
        if (ZRT_IsWouldBlock(err)) {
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
    const char *const fn = kExchangeHeadLogName;
    const int allowed = head_wait_attempts(timeout);
    received = 0;
    unsigned char *const buf = receive_buffer.data();
    if (buf == nullptr) return SSL_TCP_ERR_CLOSED;  // has_buffer() is checked before connecting
    // Each attempt begins with a blocking read where its bound can be set;
    // else with a wait and a read.
    const bool blocking_reads = ZRT_BLOCKING_HEAD_READS && !use_tls &&
                                ZRT_SetRecvTimeOut(socket.get(), kHeadReadBoundMs) == 0;
    int empty = 0;
    for (;;) {
        unsigned char *const at = buf + received;
        const int room = kRecvBufSize - received;
        // Otherwise, until the head has begun to come, every attempt waits
        // first where the reply cannot be there yet. Under Windows'
        // non-blocking socket the read is tried first: one failed call when
        // nothing came (a few microseconds), no wait when the reply is there
        // already, as it mostly is under Wine, whose calls take longer than a
        // device on the same machine takes to answer.
        const int n = blocking_reads ? head_attempt(at, room)
                                     : receive(at, room, kHeadAttemptMs,
                                               received == 0 && !ZRT_PLAIN_EXCHANGE_NONBLOCKING);
        if (n > 0) {
            received += n;
            if (received >= kMsgHeadSize) return SSL_TCP_OK;
            continue;
        }
        if (n == 0) {
            if (++empty >= allowed) {
                SW_LOG_ERROR(fn, "RecvWithTimeOut---select timeout!");
                return SSL_TCP_ERR_TIMEOUT;
            }
            continue;
        }
        if (n == -2) SW_LOG_ERROR(fn, "RecvWithTimeOut--- The remote connection is disconnected.");
        return SSL_TCP_ERR_CLOSED;
    }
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
    const char *const fn = kExchangeLogName;
    const int timeout = settings.timeout;
    if (encoder.body.data == nullptr || encoder.body.len <= 0 || reply_msg.buf == nullptr ||
        !has_buffer()) {
        SW_LOG_ERROR(fn, "tcp_send_wait parameter error");
        set_detail_error(SSL_DETAIL_ARGUMENT, 0, 0);
        return SSL_TCP_ERR_PARAM;
    }
    // The caller's room for the decoded reply, read before anything is written.
    const int room = reply_msg.buf_len;

    encoder.build_head(request.cmd, request.extra);
    {
        // A request that fits is laid out in the receive buffer, which is
        // free until the reply comes; a larger one gets a packet of its own,
        // released as soon as it is sent.
        OutBuffer packet;
        const int n = encoder.packet_size();
        if (n < 0) {  // beyond int: no buffer can hold it
            SW_LOG_ERROR(fn, "tcp_send_wait parameter error");
            set_detail_error(SSL_DETAIL_ARGUMENT, 0, 0);
            return SSL_TCP_ERR_PARAM;
        }
        unsigned char *out = receive_buffer.data();
        if (n > kRecvBufSize) {
            if (!packet.allocate(n, false)) {  // the layout writes every byte
                SW_LOG_NOMEM(fn);
                set_detail_error(SSL_DETAIL_NOMEM, 0, 0);
                return SSL_TCP_ERR_NOMEM;
            }
            out = packet.data();
        }
        encoder.lay_out(out);
        if (send_all(out, n, timeout) == -1) return SSL_TCP_ERR_SEND;
    }

    const int head = receive_head(timeout);
    if (head != SSL_TCP_OK) return head;

    ReplyDecoder decoder;
    if (decoder.read_head(receive_buffer.data()) != 0) {
        set_detail_error(SSL_DETAIL_HEAD, 0, 0);
        return SSL_TCP_ERR_HEAD;
    }
    const long long body_len = decoder.head.len;  // at most 1048576 once accepted
    const long long total = body_len + kMsgFrameOverhead;
    // A reply that fits stays in the receive buffer and the rest of it is
    // received after what is there; a larger one gets a packet of its own,
    // into which the bytes already here are copied once. Bytes the head wait
    // brought in beyond the reply are dropped.
    OutBuffer reply;
    unsigned char *packet = receive_buffer.data();
    const int have = received < total ? received : static_cast<int>(total);
    if (total > kRecvBufSize) {
        // Every byte is received before it is read: no clearing.
        if (!reply.allocate(total, false)) {
            SW_LOG_NOMEM(fn);
            set_detail_error(SSL_DETAIL_NOMEM, 0, 0);
            return SSL_TCP_ERR_NOMEM;
        }
        packet = reply.data();
        std::memcpy(packet, receive_buffer.data(), static_cast<size_t>(have));
    }
    if (have < total &&
        receive_all(packet + have, static_cast<int>(total) - have, timeout) == -1)
        return SSL_TCP_ERR_TIMEOUT;

    if (decoder.decode_received_body(packet + kMsgHeadSize, settings.key) != 0) {
        SW_LOG_ERROR(fn, "DecryptMsg failed.");
        set_detail_error(SSL_DETAIL_DECODE, 0, 0);
        return SSL_TCP_ERR_DECODE;
    }
    if (check_reply_digest && log_writes_info())
        note_digest_mismatch(packet + kMsgHeadSize, decoder);
    if (decoder.body.len > room) {
        SW_LOG_ERROR(fn, "MSG buffer is not enough");
        set_detail_error(SSL_DETAIL_ROOM, 0, 0);
        return SSL_TCP_ERR_ROOM;
    }
    reply_msg.extra = decoder.head.extra;
    reply_msg.buf_len = decoder.body.len;
    if (decoder.body.len > 0)
        std::memcpy(reply_msg.buf, decoder.body.data, static_cast<size_t>(decoder.body.len));
    return SSL_TCP_OK;
}

}  // namespace sw
