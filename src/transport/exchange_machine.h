// sw::ExchangeMachine: one exchange (connect, TLS handshake, send, head,
// body) as steps over a non-blocking socket, each with its own deadline. It
// never waits itself (but for the one-job shortcuts below): it says what it
// waits for, and whoever drives it waits, for one job (drive_one) or for a
// whole batch over one poller.
#pragma once

#include <memory>

#include "core/out_buffer.h"
#include "msg/packet_format.h"
#include "msg/reply_decoder.h"
#include "sealwire.h"
#include "transport/exchange_connection.h"
#include "transport/tls_policy.h"

struct ssl_msg;

namespace sw {

class RequestEncoder;

class ExchangeMachine {
public:
    // one_job: driven alone on its thread, so that it may take the cheaper
    // blocking forms where a wait would be its only one anyway (Linux: the
    // connect bounded by the send time-out, head reads bounded by the
    // receive time-out). scratch: where reads land first, kRecvBufSize bytes;
    // a one-job machine's is its own (conn's receive buffer), a batch's is
    // shared by its jobs, so nothing of a job stays there between steps.
    ExchangeMachine(ExchangeConnection &conn, bool one_job, unsigned char *scratch);
    ExchangeMachine(const ExchangeMachine &) = delete;
    ExchangeMachine &operator=(const ExchangeMachine &) = delete;

    // What to run: the connect and the handshake only; one send of len
    // bytes; the head wait only; or the whole exchange of a request whose
    // body encoder holds (the reply decoded into reply, as ssl_tcp_send_msg
    // hands it over).
    void start_connect(const ExchangeSettings &settings);
    void start_send(const unsigned char *data, int len, int timeout);
    void start_head(int timeout);
    void start_exchange(const ExchangeSettings &settings, RequestEncoder &encoder,
                        const ssl_msg &request, ssl_msg &reply);
    // The request and its reply over the connection conn holds already
    // (a TLS connection made by its owner, over any BIO).
    void start_on_connection(const ExchangeSettings &settings, RequestEncoder &encoder,
                             const ssl_msg &request, ssl_msg &reply);

    bool done() const { return phase_ == Phase::Done; }
    // SSL_TCP_OK or an SSL_TCP_ERR_* code, once done; its detail error was
    // left on the thread by the step that ended it.
    int result() const { return result_; }
    // While not done: the socket, whether it waits to write (else to read),
    // and until when (ZRT_NowMs).
    int wait_socket() const { return conn_.socket.get(); }
    bool wait_write() const { return wait_write_; }
    long long wait_until() const { return until_; }
    // After the wait: ready, or its time ran out.
    void resume(bool ready);

private:
    enum class Phase { Connect, Handshake, Send, Head, Body, Done };
    enum class Event { None, Ready, TimedOut };

    void run();
    // Each step returns true when it moved on (run steps again), false when
    // it set a wait.
    bool connect_step();
    bool handshake_step();
    bool send_step();
    bool head_step();
    bool body_step();
    bool begin_handshake();
    bool begin_request();
    bool begin_body();
    bool finish_reply();
    void finish(int result);
    void name_failure(int result);
    void fail_connect(int system_error);
    void fail_handshake();
    // The deadline of the whole call ran out: -2 in the connect phase, -6
    // after it, with the line that says so.
    void deadline_ran_out();
    bool deadline_passed(long long now) const { return call_until_ != 0 && now >= call_until_; }
    // Waits until `until` (capped by the call's deadline).
    bool wait(bool for_write, long long until);
    // Whether the window of the rate rule has ended with too few bytes:
    // moved bytes since the window began, of which at most `left` were to
    // come. Starts the next window when it passed.
    bool rate_too_low(long long now, long long moved, long long left, bool request);
    // What the peer has taken of the request so far: acknowledged bytes,
    // else (where the system cannot tell) bytes handed to the socket.
    long long delivered() const;

    ExchangeConnection &conn_;
    const bool one_job_;
    unsigned char *const scratch_;
    Phase phase_ = Phase::Done;
    Phase last_ = Phase::Done;  // the phase after which it stops
    Event event_ = Event::None;
    int result_ = SSL_TCP_OK;
    bool wait_write_ = false;
    long long until_ = 0;

    // Settings of the call.
    ExchangeSettings settings_{};
    std::shared_ptr<const TlsPolicy> policy_;
    ServerPins pins_;
    ZRT_SockAddr addr_{};
    int timeout_ = 0;
    long long min_rate_ = 0;
    long long call_until_ = 0;    // 0: no deadline
    long long connect_until_ = 0;

    // The request.
    RequestEncoder *encoder_ = nullptr;
    const ssl_msg *request_ = nullptr;
    ssl_msg *reply_ = nullptr;
    int room_ = 0;
    bool deadline_out_ = false;  // the deadline ended it: its own text
    OutBuffer request_packet_;
    const unsigned char *out_ = nullptr;
    int out_len_ = 0;
    int sent_ = 0;
    long long wait_delivered_ = -1;  // delivered() when the present wait began

    // The rate rule's window.
    long long window_start_ = 0;
    long long window_moved_ = 0;

    // The head wait.
    int head_allowed_ = 0;
    int head_empty_ = 0;
    bool blocking_head_ = false;
    bool head_wait_first_ = false;
    long long attempt_until_ = 0;
    long long last_acked_ = -1;
    unsigned char head_part_[kMsgHeadSize] = {};  // a batch job's bytes of a head under way

    // The body.
    ReplyDecoder decoder_;
    OutBuffer reply_packet_;
    unsigned char *packet_ = nullptr;
    long long total_ = 0;
    long long have_ = 0;
    long long silent_until_ = 0;
};

// Runs the machine to its end on the calling thread, with one poll at a
// time on its socket.
void drive_one(ExchangeMachine &machine);

}  // namespace sw
