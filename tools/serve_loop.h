// One event loop of `sealwire serve` and the connections it holds; for the
// server's own files. The loop (serve_loop.cpp) accepts and dispatches;
// its connections' stages are in serve_conn.cpp, their admission under the
// limits and their eviction in serve_admission.cpp.
#pragma once

#include "serve.h"
#include "serve_events.h"
#include "serve_limits.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tool {

constexpr size_t kHead = kPacketHead;
constexpr uint32_t kInlineBody = 16384;  // decoded by the loop itself

// Event tags below the first connection number.
constexpr uint64_t kTagWake = 0, kTagDone = 1, kTagListen = 2, kFirstConn = 16;

// A connection first waits for room under the limits (admission: only
// while another loop closes one for it). A plain connection then: request,
// then reply. A TLS one: hello (until the whole ClientHello is in),
// handshake, tls_request, reply. A request over kInlineBody goes to a
// worker (compute) between request and reply.
enum class Stage { admission, request, hello, handshake, tls_request, compute, reply };

struct Conn {
    uint64_t id = 0;  // kFirstConn + its number: the order connections came in
    long number = 0;
    int fd = -1;
    size_t slot = 0;  // of its client in the ClientTable
    uint32_t tag = 0;  // its client as the limits count it
    std::string peer;
    Clock::time_point t0, first_byte_deadline, deadline;
    Deadline timer;
    Stage stage = Stage::request;
    bool got_byte = false;
    bool idle = false;
    // Its places in the limits' counts: of its client, and of the server.
    bool holds_slot = false, holds_open = false;
    int admission_rounds = 0;
    sw::SslPtr ssl;
    std::string client;  // the subject of its certificate, under --client-ca
    std::string negotiated;  // its TLS version and group, once the handshake is done
    std::vector<unsigned char> in;  // the request as it comes
    size_t need = kHead;            // bytes of the whole request, once the head is in
    bool head_done = false;
    uint32_t body_len = 0;
    bool aes = false;
    std::vector<unsigned char> out;  // the reply
    size_t sent = 0;
    std::string what;  // the rest of the log line
};

// A large request for a worker: it decodes it and encodes the reply. The
// loop does not touch the connection meanwhile.
struct Server::Job {
    Loop *loop = nullptr;
    uint64_t id = 0;
    std::vector<unsigned char> packet;
    uint32_t body_len = 0;
    bool aes = false;
    // results
    std::string what;  // added to the log line
    bool ok = false;
    std::vector<unsigned char> reply;
};

// One event loop: its connections, their timers and idle order are its
// own. What other threads touch is behind mutex_ (finished jobs, eviction
// requests) or atomic (the oldest idle numbers it publishes).
class Server::Loop {
public:
    Loop(Server &server, int listen_fd, size_t slots) : s_(server), listen_fd_(listen_fd), idle_(slots) {}
    ~Loop();
    bool open(std::string *error);
    void run(Clock::time_point started);

    // From any thread.
    long oldest_idle() const { return idle_.published_oldest(); }
    long oldest_idle(size_t slot) const { return idle_.published_oldest(slot); }
    // A loop that admits a connection asks the holder of the oldest idle
    // one to close it (of a client's slot, or of all with slot -1) and to
    // hand its places in the counts over; the answer comes back to the
    // asker, for the connection `waiting`.
    struct Eviction {
        long slot = -1;
        Loop *asker = nullptr;
        uint64_t waiting = 0;
        bool done = false;  // in the answer: one was closed, its places are the waiting one's
    };
    void request_eviction(const Eviction &e);
    void answer_eviction(const Eviction &e);
    void job_done(std::unique_ptr<Job> job);
    // Ends its wait at once (it then sees what changed: a job, an eviction,
    // the end of accepting).
    void wake() { poll_.wake(); }

    long exchanges = 0, failures = 0;

private:
    // serve_loop.cpp: accepting, dispatching, the stop.
    void accept_ready();
    void watch(Conn &c);
    void on_event(Conn &c);
    void collect_done();
    void expire(Clock::time_point now);
    void listen(bool on);
    void begin_stop();
    void cut_in_flight();
    void set_timer(Conn &c, Clock::time_point at);
    void clear_timer(Conn &c);

    // serve_conn.cpp: a connection's stages and its end.
    bool is_idle(const Conn &c) const;
    void first_byte(Conn &c);
    bool take_head(Conn &c);
    bool took(Conn &c, const unsigned char *p, size_t n);
    void read_plain(Conn &c);
    void peek_hello(Conn &c);
    void start_handshake(Conn &c);
    void handshake(Conn &c);
    void read_tls(Conn &c);
    void write_reply(Conn &c);
    void hand_to_worker(Conn &c);
    void reply_with(Conn &c, Job &job);
    void abandon(Conn &c, const char *io);
    void finish(Conn &c, const std::string &result, bool ok = false);

    // serve_admission.cpp: the limits.
    void admit(Conn &c);
    void admitted(Conn &c);
    bool evict_for_room(long slot);
    void evict_oldest(long slot);
    void serve_eviction(Eviction e);
    void take_answer(const Eviction &e);
    void uncount(Conn &c);
    void recount(Conn &c);
    void track_idle(Conn &c, bool idle);

    Server &s_;
    const int listen_fd_;  // the server's, shared by the loops
    EventPoll poll_;       // its wake-ups: a worker finished a job, or an eviction is asked for
    bool listening_ = false;
    bool watching_wake_ = false;
    bool paused_ = false;
    bool stopping_ = false;
    Clock::time_point grace_end_{};
    Clock::time_point retry_accept_{};

    std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns_;
    DeadlineSet timers_;
    IdleIndex idle_;

    std::mutex mutex_;
    std::vector<std::unique_ptr<Job>> done_;
    std::vector<Eviction> evictions_;  // asked of this loop
    std::vector<Eviction> answers_;    // to this loop's questions
};

}  // namespace tool
