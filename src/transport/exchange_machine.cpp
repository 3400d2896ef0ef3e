#include "transport/exchange_machine.h"

#include <cstring>
#include <new>
#include <string>

#include "core/detail_error.h"
#include "core/log.h"
#include "crypto/digest.h"
#include "msg/request_encoder.h"
#include "sealwire.h"
#include "tls/tls_error.h"
#include "transport/exchange_log_names.h"
#include "transport/tls_session_cache.h"
#include "zrt/zrt.h"

namespace sw {
namespace {

SessionKey address_key(const ZRT_SockAddr &addr) {
    const ZRT_AddrParts parts = ZRT_GetAddrParts(&addr);
    if (parts.v6) return session_key_v6(parts.ipv6, parts.scope, parts.port);
    return session_key(parts.ipv4, parts.port);
}

// The address the host check matches against the certificate: the literal
// without its scope, which names the local interface, not the server; an
// IPv4-mapped one as the IPv4 address it reaches.
std::string address_without_scope(const char *ip) {
    ZRT_IpAddress parsed;
    if (ZRT_ParseIp(ip, &parsed) && !parsed.v6) {
        const unsigned char *b = parsed.bytes;
        return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) +
               "." + std::to_string(b[3]);
    }
    const char *scope = std::strchr(ip, '%');
    return scope != nullptr ? std::string(ip, static_cast<size_t>(scope - ip)) : std::string(ip);
}

// "ip:port" for the detail text, an IPv6 literal in brackets.
struct DeviceName {
    char text[96];
    DeviceName(const char *ip, int port) {
        std::snprintf(text, sizeof text, std::strchr(ip, ':') != nullptr ? "[%s]:%d" : "%s:%d", ip,
                      port);
    }
};

// A wait that ran out: the system's time-out error, not whatever an earlier
// call left behind.
void wait_timed_out() { set_detail_error(SSL_DETAIL_WAIT, 0, ZRT_ERR_TIMEDOUT); }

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

// Requests larger than this are watched while the head is awaited: their
// last bytes may still be on the way to a slow device.
constexpr int kWatchedRequest = 16384;

}  // namespace

ExchangeMachine::ExchangeMachine(ExchangeConnection &conn, bool one_job, unsigned char *scratch)
    : conn_(conn), one_job_(one_job), scratch_(scratch) {}

void ExchangeMachine::resume(bool ready) {
    event_ = ready ? Event::Ready : Event::TimedOut;
    run();
}

void ExchangeMachine::run() {
    for (;;) {
        bool moved = false;
        switch (phase_) {
        case Phase::Connect: moved = connect_step(); break;
        case Phase::Handshake: moved = handshake_step(); break;
        case Phase::Send: moved = send_step(); break;
        case Phase::Head: moved = head_step(); break;
        case Phase::Body: moved = body_step(); break;
        case Phase::Done: return;
        }
        if (!moved) return;
    }
}

void ExchangeMachine::finish(int result) {
    result_ = result;
    if (result != SSL_TCP_OK && result != SSL_TCP_ERR_PARAM && settings_.ip != nullptr)
        name_failure(result);
    phase_ = Phase::Done;
}

// The detail text says where the exchange stood and with whom; the step
// that failed left what went wrong.
void ExchangeMachine::name_failure(int result) {
    const DeviceName device(settings_.ip, settings_.port);
    switch (result) {
    case SSL_TCP_ERR_HEAD:
        set_detail_text("the reply head from %s is refused (magic or length)", device.text);
        return;
    case SSL_TCP_ERR_DECODE:
        set_detail_text("the reply body from %s cannot be decoded (another key?)", device.text);
        return;
    case SSL_TCP_ERR_ROOM:
        set_detail_text("the reply of %d bytes is longer than the room of %d", decoder_.body.len,
                        room_);
        return;
    default: break;
    }
    switch (phase_) {
    case Phase::Connect: break;  // fail_connect names it
    case Phase::Handshake: prefix_detail_text("TLS handshake with %s: ", device.text); break;
    case Phase::Send: prefix_detail_text("sending the request to %s: ", device.text); break;
    case Phase::Head:
        if (result == SSL_TCP_ERR_CONNECT)  // refused by an alert after the handshake
            prefix_detail_text("TLS handshake with %s: ", device.text);
        else if (result == SSL_TCP_ERR_TIMEOUT && !deadline_out_)
            set_detail_text("no reply from %s within %d ms", device.text, timeout_);
        else
            prefix_detail_text("waiting for the reply from %s: ", device.text);
        break;
    case Phase::Body:
        prefix_detail_text("receiving the rest of the reply from %s: ", device.text);
        break;
    case Phase::Done: break;
    }
}

bool ExchangeMachine::wait(bool for_write, long long until) {
    wait_write_ = for_write;
    until_ = call_until_ != 0 && call_until_ < until ? call_until_ : until;
    event_ = Event::None;
    return false;
}

void ExchangeMachine::deadline_ran_out() {
    const bool connecting = phase_ == Phase::Connect || phase_ == Phase::Handshake;
    SW_LOG_ERROR(kExchangeLogName, "the exchange deadline of %d ms ran out (SEALWIRE_EXCHANGE_DEADLINE)",
                 policy_ != nullptr ? policy_->exchange_deadline_ms : 0);
    wait_timed_out();
    set_detail_text("the exchange deadline of %d ms ran out",
                    policy_ != nullptr ? policy_->exchange_deadline_ms : 0);
    deadline_out_ = true;
    if (connecting) {
        conn_.tls.reset();
        conn_.tls_context.reset();
        conn_.socket.reset();
    }
    finish(connecting ? SSL_TCP_ERR_CONNECT : SSL_TCP_ERR_TIMEOUT);
}

bool ExchangeMachine::rate_too_low(long long now, long long moved, long long left, bool request) {
    if (min_rate_ <= 0 || timeout_ <= 0 || now - window_start_ < timeout_) return false;
    const long long span = now - window_start_;
    long long need = min_rate_ * span / 1000;
    if (need > left) need = left;
    const long long got = moved - window_moved_;
    if (got < need) {
        SW_LOG_ERROR(kExchangeLogName,
                     "%s moved %lld bytes in %lld ms, less than SEALWIRE_MIN_RATE %lld bytes/s",
                     request ? "request" : "reply body", got, span, min_rate_);
        wait_timed_out();
        set_detail_text("%s moved %lld bytes in %lld ms, less than SEALWIRE_MIN_RATE %lld bytes/s",
                        request ? "the request" : "the reply body", got, span, min_rate_);
        return true;
    }
    window_start_ = now;
    window_moved_ = moved;
    return false;
}

long long ExchangeMachine::delivered() const {
    const long long acked = ZRT_BytesAcked(conn_.socket.get());
    return acked >= 0 ? acked : sent_;
}

// ---- connect

void ExchangeMachine::start_connect(const ExchangeSettings &settings) {
    const char *const fn = kExchangeConnectLogName;
    settings_ = settings;
    timeout_ = settings.timeout;
    if (phase_ == Phase::Done && last_ == Phase::Done) last_ = Phase::Handshake;
    phase_ = Phase::Done;
    result_ = SSL_TCP_ERR_CONNECT;
    if (!parse_peer_address(settings.ip, settings.port, &addr_)) {  // before any socket
        SW_LOG_ERROR(fn, "tcp_connect parameter error");
        return;
    }
    conn_.use_tls = settings.use_tls;
    // Settings that were not understood refuse every exchange rather than
    // leave the server unauthenticated; nothing is opened.
    policy_ = current_tls_policy();
    if (check_settings(*policy_) != 0) return;
    conn_.check_reply_digest = policy_->check_reply_digest;
    min_rate_ = policy_->min_rate;
    const long long now = ZRT_NowMs();
    call_until_ = policy_->exchange_deadline_ms > 0 ? now + policy_->exchange_deadline_ms : 0;
    connect_until_ = now + (timeout_ > 0 ? timeout_ : 1);
    if (choose_pins(*policy_, settings.ip, settings.port, settings.use_tls, &pins_) != 0) return;

    conn_.socket = SocketOwner(ZRT_CreateTcpSocket(&addr_));
    const int sock = conn_.socket.get();
    if (sock < 0) {
        set_detail_error_sys(SSL_DETAIL_SOCKET);
        return;
    }
    ZRT_SetBuffSize(sock, kSocketBufSize, kSocketBufSize);
    ZRT_SetNoDelay(sock, 1);
    // Linger 0: a close drops unsent data and resets the connection.
    ZRT_LingerOn(sock, 0);
    // A one-job plain exchange on Linux keeps its socket blocking: each of
    // its transfers asks for no wait by itself, for free.
    // (A one-job TLS exchange turns non-blocking after its bounded connect.)
    if (!one_job_ || ZRT_PLAIN_EXCHANGE_NONBLOCKING) ZRT_SetNonBlock(sock, 1);
    conn_.peer_key = address_key(addr_);
    phase_ = Phase::Connect;
    event_ = Event::None;
    run();
}

void ExchangeMachine::fail_connect(int system_error) {
    SW_LOG_ERROR(kExchangeConnectLogName, "connect server or dev failed. ip:%s port:%d errid:%d",
                 settings_.ip, settings_.port, system_error);
    set_detail_failure(SSL_DETAIL_CONNECT, 0, system_error, "connect to %s %s (%d)",
                       DeviceName(settings_.ip, settings_.port).text,
                       system_error == ZRT_ERR_CONNREFUSED ? "refused"
                       : system_error == ZRT_ERR_TIMEDOUT  ? "timed out"
                                                           : "failed",
                       system_error);
    conn_.socket.reset();
    finish(SSL_TCP_ERR_CONNECT);
}

bool ExchangeMachine::connect_step() {
    const int sock = conn_.socket.get();
    if (event_ == Event::None) {
        if (one_job_) {
            // One bounded blocking call (its wait goes on after a signal).
            const long long now = ZRT_NowMs();
            long long bound = timeout_;
            const bool by_deadline = call_until_ != 0 && call_until_ - now < bound;
            if (by_deadline) bound = call_until_ - now > 0 ? call_until_ - now : 1;
            if (ZRT_ConnectWithTimeOut(sock, &addr_, static_cast<int>(bound)) < 0) {
                const int err = ZRT_GetSystemLastError();
                if (by_deadline && err == ZRT_ERR_TIMEDOUT) {
                    deadline_ran_out();
                    return true;
                }
                fail_connect(err);
                return true;
            }
            return begin_handshake();
        }
        const int r = ZRT_StartConnect(sock, &addr_);
        if (r < 0) {
            fail_connect(ZRT_GetSystemLastError());
            return true;
        }
        if (r == 0) return begin_handshake();
        return wait(true, connect_until_);
    }
    if (event_ == Event::TimedOut) {
        if (deadline_passed(ZRT_NowMs())) {
            deadline_ran_out();
            return true;
        }
        fail_connect(ZRT_ERR_TIMEDOUT);
        return true;
    }
    const int err = ZRT_ConnectError(sock);
    if (err != 0) {
        fail_connect(err);
        return true;
    }
    return begin_handshake();
}

// ---- TLS handshake

bool ExchangeMachine::begin_handshake() {
    const char *const fn = kExchangeConnectLogName;
    if (!conn_.use_tls) {
        if (last_ == Phase::Handshake) {
            finish(SSL_TCP_OK);
            return true;
        }
        return begin_request();
    }
    // The connect's bound stays on the socket on Linux: the steps need none.
    ZRT_SetSendRecvTimeOut(conn_.socket.get(), 0);
    ZRT_SetNonBlock(conn_.socket.get(), 1);
    // One client context serves every exchange; a session kept from the
    // last exchange with this server is offered for resumption.
    conn_.tls_context = acquire_exchange_ctx(*policy_);
    if (conn_.tls_context == nullptr) {
        SW_LOG_ERROR(fn, "ssl_create failed.");
        set_detail_error(SSL_DETAIL_TLS_ALLOC, 0, 0);
        conn_.socket.reset();
        finish(SSL_TCP_ERR_CONNECT);
        return true;
    }
    const SessionPtr session = find_session(conn_.peer_key);
    const bool check_host = policy_->verify == TlsVerify::Host;
    const std::string host = check_host ? address_without_scope(settings_.ip) : std::string();
    conn_.tls.reset(new (std::nothrow) TlsConnection);
    if (conn_.tls == nullptr) {
        SW_LOG_NOMEM("ssl_connect");
        set_detail_error_sys(SSL_DETAIL_TLS_ALLOC);
        fail_handshake();
        return true;
    }
    if (conn_.tls->begin_connect(conn_.tls_context->ctx.get(), conn_.socket.get(), session.get(),
                                 check_host ? host.c_str() : nullptr) != 0) {
        fail_handshake();
        return true;
    }
    phase_ = Phase::Handshake;
    event_ = Event::None;
    return true;
}

void ExchangeMachine::fail_handshake() {
    SW_LOG_ERROR(kExchangeConnectLogName, "ssl_connect failed.");
    conn_.tls.reset();
    conn_.tls_context.reset();
    conn_.socket.reset();
    finish(SSL_TCP_ERR_CONNECT);
}

bool ExchangeMachine::handshake_step() {
    if (event_ == Event::TimedOut) {
        if (deadline_passed(ZRT_NowMs())) {
            deadline_ran_out();
            return true;
        }
        // The whole handshake shares the connect's bound.
        conn_.tls->report_handshake_time_out();
        fail_handshake();
        return true;
    }
    const TlsStep step = conn_.tls->handshake_step();
    if (step == TlsStep::WantRead || step == TlsStep::WantWrite)
        return wait(step == TlsStep::WantWrite, connect_until_);
    if (step == TlsStep::Failed) {
        fail_handshake();
        return true;
    }
    if (!checks_server(*policy_, pins_)) note_unauthenticated_server(*policy_, kExchangeConnectLogName);
    // Refused before any byte of the request, and its session is not kept:
    // no close alert, the connection is reset.
    if (checks_server(*policy_, pins_) && check_server(*policy_, pins_, conn_.tls->ssl.get()) != 0) {
        fail_handshake();
        return true;
    }
    if (last_ == Phase::Handshake) {
        finish(SSL_TCP_OK);
        return true;
    }
    return begin_request();
}

// ---- the request

void ExchangeMachine::start_send(const unsigned char *data, int len, int timeout) {
    timeout_ = timeout;
    if (policy_ == nullptr) {
        policy_ = current_tls_policy();
        min_rate_ = policy_->min_rate;
    }
    out_ = data;
    out_len_ = len;
    sent_ = 0;
    wait_delivered_ = -1;
    last_ = Phase::Send;
    phase_ = Phase::Send;
    event_ = Event::None;
    run();
}

bool ExchangeMachine::begin_request() {
    const char *const fn = kExchangeLogName;
    RequestEncoder &encoder = *encoder_;
    if (encoder.body.data == nullptr || encoder.body.len <= 0 || reply_->buf == nullptr ||
        scratch_ == nullptr) {
        SW_LOG_ERROR(fn, "tcp_send_wait parameter error");
        set_detail_error(SSL_DETAIL_ARGUMENT, 0, 0);
        finish(SSL_TCP_ERR_PARAM);
        return true;
    }
    // The caller's room for the decoded reply, read before anything is written.
    room_ = reply_->buf_len;
    encoder.build_head(request_->cmd, request_->extra);
    const int n = encoder.packet_size();
    if (n < 0) {  // beyond int: no buffer can hold it
        SW_LOG_ERROR(fn, "tcp_send_wait parameter error");
        set_detail_error(SSL_DETAIL_ARGUMENT, 0, 0);
        finish(SSL_TCP_ERR_PARAM);
        return true;
    }
    // A request that fits is laid out in the job's own receive buffer, which
    // is free until the reply comes; a larger one (or a batch job's) gets a
    // packet of its own, released as soon as it is sent.
    unsigned char *out = scratch_;
    if (n > kRecvBufSize || !one_job_) {
        if (!request_packet_.allocate(n, false)) {  // the layout writes every byte
            SW_LOG_NOMEM(fn);
            set_detail_error(SSL_DETAIL_NOMEM, 0, 0);
            finish(SSL_TCP_ERR_NOMEM);
            return true;
        }
        out = request_packet_.data();
    }
    encoder.lay_out(out);
    out_ = out;
    out_len_ = n;
    sent_ = 0;
    wait_delivered_ = -1;
    phase_ = Phase::Send;
    event_ = Event::None;
    return true;
}

bool ExchangeMachine::send_step() {
    const char *const fn = kExchangeSendLogName;
    const int sock = conn_.socket.get();
    if (event_ == Event::TimedOut) {
        const long long now = ZRT_NowMs();
        if (deadline_passed(now)) {
            deadline_ran_out();
            return true;
        }
        // A wait of the whole time-out that saw nothing delivered ends the
        // exchange; one during which the device took bytes goes on, as long
        // as it keeps the least rate.
        const long long d = delivered();
        if (d <= wait_delivered_) {
            wait_timed_out();
            finish(SSL_TCP_ERR_SEND);
            return true;
        }
        if (rate_too_low(now, d, out_len_ - sent_ + (d - window_moved_), true)) {
            finish(SSL_TCP_ERR_SEND);
            return true;
        }
        wait_delivered_ = d;
        return wait(wait_write_, now + timeout_);
    }
    while (sent_ < out_len_) {
        const unsigned char *p = out_ + sent_;
        const int len = out_len_ - sent_;
        int n;
        bool blocked = false;
        bool for_write = true;
        if (!conn_.use_tls) {
            n = ZRT_Send(sock, p, len);
            if (would_block(n)) {
                blocked = true;
            } else {
                if (n <= 0) set_detail_error(SSL_DETAIL_SEND, 0, n < 0 ? ZRT_GetSystemLastError() : 0);
                SW_LOG_INFO(fn, "ZRT_Send len:%d", n);
            }
        } else {
            n = conn_.tls->write(p, len);
            SW_LOG_INFO(fn, "ssl_send len:%d", n);
            if (n == 0) {
                blocked = true;
                for_write = conn_.tls->wants_write();
            }
        }
        if (blocked) {
            const long long now = ZRT_NowMs();
            if (wait_delivered_ < 0) {
                // The first wait: the rate rule's window starts here.
                wait_delivered_ = delivered();
                window_start_ = now;
                window_moved_ = wait_delivered_;
            } else {
                const long long d = delivered();
                if (rate_too_low(now, d, len + (d - window_moved_), true)) {
                    finish(SSL_TCP_ERR_SEND);
                    return true;
                }
                wait_delivered_ = d;
            }
            return wait(for_write, now + timeout_);
        }
        if (n <= 0) {
            finish(SSL_TCP_ERR_SEND);
            return true;
        }
        sent_ += n;
    }
    request_packet_.reset();
    if (last_ == Phase::Send) {
        finish(SSL_TCP_OK);
        return true;
    }
    // A large request may still be on its way: the head wait counts no
    // attempt during which the device acknowledged more of it.
    last_acked_ = out_len_ > kWatchedRequest ? ZRT_BytesAcked(sock) : -1;
    // The rest of the request keeps the least rate while it is acknowledged.
    window_start_ = ZRT_NowMs();
    window_moved_ = last_acked_;
    start_head(timeout_);
    return true;
}

// ---- the head

void ExchangeMachine::start_head(int timeout) {
    timeout_ = timeout;
    if (last_ == Phase::Done) last_ = Phase::Head;
    head_allowed_ = head_wait_attempts(timeout);
    head_empty_ = 0;
    conn_.received = 0;
    phase_ = Phase::Head;
    event_ = Event::None;
    if (scratch_ == nullptr) {  // has_buffer() is checked before connecting
        finish(SSL_TCP_ERR_CLOSED);
        return;
    }
    // Each attempt begins with a blocking read where its bound can be set;
    // else with a wait and a read. Otherwise, until the head has begun to
    // come, every attempt waits first where the reply cannot be there yet.
    // Under Windows' non-blocking socket the read is tried first: one failed
    // call when nothing came (a few microseconds), no wait when the reply is
    // there already, as it mostly is under Wine, whose calls take longer than
    // a device on the same machine takes to answer.
    blocking_head_ = one_job_ && ZRT_BLOCKING_HEAD_READS && !conn_.use_tls &&
                     ZRT_SetRecvTimeOut(conn_.socket.get(), kHeadReadBoundMs) == 0;
    head_wait_first_ = !conn_.use_tls && !ZRT_PLAIN_EXCHANGE_NONBLOCKING;
    attempt_until_ = ZRT_NowMs() + kHeadAttemptMs;
    if (phase_ == Phase::Head && encoder_ == nullptr) run();
}

bool ExchangeMachine::head_step() {
    const char *const fn = kExchangeHeadLogName;
    int &received = conn_.received;
    // A batch job's head bytes so far go back before what comes next.
    if (!one_job_ && received > 0) std::memcpy(scratch_, head_part_, static_cast<size_t>(received));
    unsigned char *const at = scratch_ + received;
    const int room = kRecvBufSize - received;
    int n;
    if (event_ == Event::TimedOut) {
        n = 0;
        wait_timed_out();
    } else if (blocking_head_) {
        n = conn_.head_attempt(at, room);
    } else if (event_ == Event::None && head_wait_first_ && received == 0) {
        return wait(false, attempt_until_);
    } else {
        if (!conn_.use_tls) {
            n = ZRT_Recv(conn_.socket.get(), at, room);
            if (would_block(n)) return wait(false, attempt_until_);
            n = plain_read_done(n);
        } else {
            n = conn_.tls->read(at, room);
            if (n == 0) return wait(conn_.tls->wants_write(), attempt_until_);
        }
    }
    const long long now = ZRT_NowMs();
    if (n > 0) {
        received += n;
        // A head that trickles in attempt by attempt is still held to the
        // deadline.
        if (received < kMsgHeadSize && deadline_passed(now)) {
            deadline_ran_out();
            return true;
        }
        if (received >= kMsgHeadSize) {
            if (last_ == Phase::Head) {
                finish(SSL_TCP_OK);
                return true;
            }
            return begin_body();
        }
        if (!one_job_) std::memcpy(head_part_, scratch_, static_cast<size_t>(received));
        attempt_until_ = now + kHeadAttemptMs;
        event_ = Event::None;
        head_wait_first_ = false;
        return true;
    }
    if (n == 0) {
        if (deadline_passed(now)) {
            deadline_ran_out();
            return true;
        }
        // An attempt during which the device still acknowledged request
        // bytes is not an empty one: the request had not all arrived.
        bool counted = true;
        if (last_acked_ >= 0) {
            const long long acked = ZRT_BytesAcked(conn_.socket.get());
            if (acked > last_acked_) {
                counted = false;
                // Still arriving, but no slower than the least rate.
                if (rate_too_low(now, acked, out_len_, true)) {
                    finish(SSL_TCP_ERR_SEND);
                    return true;
                }
            }
            last_acked_ = acked;
        }
        if (counted && ++head_empty_ >= head_allowed_) {
            SW_LOG_ERROR(fn, "RecvWithTimeOut---select timeout!");
            finish(SSL_TCP_ERR_TIMEOUT);
            return true;
        }
        attempt_until_ = now + kHeadAttemptMs;
        event_ = Event::None;
        // Read first from now on: bytes that came before the wait began
        // (a device that talks first) raise no new readiness edge.
        head_wait_first_ = false;
        return true;
    }
    if (n == -2) SW_LOG_ERROR(fn, "RecvWithTimeOut--- The remote connection is disconnected.");
    if (n == -1 && conn_.use_tls && received == 0 && conn_.tls != nullptr &&
        SSL_version(conn_.tls->ssl.get()) == TLS1_3_VERSION) {
        // A TLS 1.3 device that refuses the host's certificate does so after
        // the handshake, as the first record: a refused set-up, as during
        // the handshake.
        int code = 0, entry = 0, system_error = 0;
        if (get_detail_error(&code, &entry, &system_error) && code == SSL_DETAIL_TLS_READ &&
            is_refusal_alert(static_cast<unsigned long>(static_cast<unsigned int>(entry)))) {
            SW_LOG_ERROR(kExchangeConnectLogName, "ssl_connect failed. the device refused the handshake: %s",
                         reason_text(static_cast<unsigned long>(static_cast<unsigned int>(entry))));
            set_detail_error_why(SSL_DETAIL_HANDSHAKE, entry, 0,
                                 reason_text(static_cast<unsigned long>(static_cast<unsigned int>(entry))));
            finish(SSL_TCP_ERR_CONNECT);
            return true;
        }
    }
    finish(SSL_TCP_ERR_CLOSED);
    return true;
}

// ---- the body

bool ExchangeMachine::begin_body() {
    const char *const fn = kExchangeLogName;
    const int received = conn_.received;
    if (decoder_.read_head(scratch_) != 0) {
        set_detail_error(SSL_DETAIL_HEAD, 0, 0);
        finish(SSL_TCP_ERR_HEAD);
        return true;
    }
    const long long body_len = decoder_.head.len;  // at most 1048576 once accepted
    total_ = body_len + kMsgFrameOverhead;
    // A reply that fits stays in a one-job receive buffer and the rest of it
    // is received after what is there; a larger one, or a batch job's, gets
    // a packet of its own, into which the bytes already here are copied once.
    // Bytes the head wait brought in beyond the reply are dropped.
    have_ = received < total_ ? received : total_;
    packet_ = scratch_;
    if (total_ > kRecvBufSize || !one_job_) {
        // Every byte is received before it is read: no clearing.
        if (!reply_packet_.allocate(total_, false)) {
            SW_LOG_NOMEM(fn);
            set_detail_error(SSL_DETAIL_NOMEM, 0, 0);
            finish(SSL_TCP_ERR_NOMEM);
            return true;
        }
        packet_ = reply_packet_.data();
        std::memcpy(packet_, scratch_, static_cast<size_t>(have_));
    }
    const long long now = ZRT_NowMs();
    window_start_ = now;
    window_moved_ = have_;
    silent_until_ = now + timeout_;
    phase_ = Phase::Body;
    event_ = Event::None;
    return true;
}

bool ExchangeMachine::body_step() {
    while (have_ < total_) {
        if (event_ == Event::TimedOut) {
            const long long now = ZRT_NowMs();
            if (deadline_passed(now)) {
                deadline_ran_out();
                return true;
            }
            if (now >= silent_until_) {  // nothing came for the whole time-out
                wait_timed_out();
                finish(SSL_TCP_ERR_TIMEOUT);
                return true;
            }
            if (rate_too_low(now, have_, total_ - window_moved_, false)) {
                finish(SSL_TCP_ERR_TIMEOUT);
                return true;
            }
            event_ = Event::None;
        }
        unsigned char *const at = packet_ + have_;
        const int len = static_cast<int>(total_ - have_);
        int n;
        if (!conn_.use_tls) {
            n = ZRT_Recv(conn_.socket.get(), at, len);
            if (!would_block(n)) n = plain_read_done(n);
            else n = 0;
        } else {
            n = conn_.tls->read(at, len);
        }
        const long long now = ZRT_NowMs();
        if (n < 0) {
            finish(SSL_TCP_ERR_TIMEOUT);
            return true;
        }
        if (n > 0) {
            have_ += n;
            silent_until_ = now + timeout_;
            if (have_ < total_ && deadline_passed(now)) {
                deadline_ran_out();
                return true;
            }
        }
        if (rate_too_low(now, have_, total_ - window_moved_, false)) {
            finish(SSL_TCP_ERR_TIMEOUT);
            return true;
        }
        if (n == 0) {
            long long until = silent_until_;
            if (min_rate_ > 0 && window_start_ + timeout_ < until) until = window_start_ + timeout_;
            return wait(conn_.use_tls && conn_.tls->wants_write(), until);
        }
    }
    return finish_reply();
}

bool ExchangeMachine::finish_reply() {
    const char *const fn = kExchangeLogName;
    if (decoder_.decode_received_body(packet_ + kMsgHeadSize, settings_.key) != 0) {
        SW_LOG_ERROR(fn, "DecryptMsg failed.");
        set_detail_error(SSL_DETAIL_DECODE, 0, 0);
        finish(SSL_TCP_ERR_DECODE);
        return true;
    }
    if (conn_.check_reply_digest && log_writes_info())
        note_digest_mismatch(packet_ + kMsgHeadSize, decoder_);
    if (decoder_.body.len > room_) {
        SW_LOG_ERROR(fn, "MSG buffer is not enough");
        set_detail_error(SSL_DETAIL_ROOM, 0, 0);
        finish(SSL_TCP_ERR_ROOM);
        return true;
    }
    reply_->extra = decoder_.head.extra;
    reply_->buf_len = decoder_.body.len;
    if (decoder_.body.len > 0)
        std::memcpy(reply_->buf, decoder_.body.data, static_cast<size_t>(decoder_.body.len));
    finish(SSL_TCP_OK);
    return true;
}

// ---- the whole exchange

void ExchangeMachine::start_exchange(const ExchangeSettings &settings, RequestEncoder &encoder,
                                     const ssl_msg &request, ssl_msg &reply) {
    encoder_ = &encoder;
    request_ = &request;
    reply_ = &reply;
    last_ = Phase::Body;
    start_connect(settings);
}

void ExchangeMachine::start_on_connection(const ExchangeSettings &settings, RequestEncoder &encoder,
                                          const ssl_msg &request, ssl_msg &reply) {
    encoder_ = &encoder;
    request_ = &request;
    reply_ = &reply;
    settings_ = settings;
    timeout_ = settings.timeout;
    last_ = Phase::Body;
    policy_ = current_tls_policy();
    conn_.check_reply_digest = policy_->check_reply_digest;
    min_rate_ = policy_->min_rate;
    call_until_ =
        policy_->exchange_deadline_ms > 0 ? ZRT_NowMs() + policy_->exchange_deadline_ms : 0;
    result_ = SSL_TCP_ERR_SEND;
    if (begin_request()) run();
}

void drive_one(ExchangeMachine &machine) {
    while (!machine.done()) {
        const long long left = machine.wait_until() - ZRT_NowMs();
        const int r = ZRT_WaitEither(machine.wait_socket(), !machine.wait_write(), machine.wait_write(),
                                     left > 0 ? static_cast<int>(left) : 0);
        if (r < 0) {
            // The poll itself failed: as a wait that failed.
            set_detail_error_sys(SSL_DETAIL_WAIT);
        }
        machine.resume(r > 0);
    }
}

}  // namespace sw
