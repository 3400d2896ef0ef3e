#include "serve_loop.h"

#include "common.h"
#include "serve_line.h"
#include "serve_tls.h"

#include <sealwire.h>

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace tool {

namespace {

using std::chrono::milliseconds;

// Room for the records of the largest ClientHello taken, in whole records.
constexpr size_t kHelloPeek = kMaxClientHello + 16384;

// The line's tls= without a handshake done.
const std::string kPlain = "no", kUnfinished = "yes";

}  // namespace

// Waiting on its client; a handshake waits on it too.
bool Server::Loop::is_idle(const Conn &c) const {
    return c.stage != Stage::compute && c.stage != Stage::reply;
}

void Server::Loop::first_byte(Conn &c) {
    if (c.got_byte) return;
    c.got_byte = true;
    set_timer(c, c.deadline);
}

// Takes the head once it is in: what the rest must be, or the end.
// False: the connection is finished.
bool Server::Loop::take_head(Conn &c) {
    const unsigned char *head = c.in.data();
    const RequestHead h = read_request_head(head);
    c.body_len = h.body_len;
    c.aes = h.aes;
    c.what.reserve(64);  // with the rest of the line added later
    c.what = "cmd=";
    c.what += std::to_string(h.cmd);
    c.what += c.aes ? " aes=yes" : " aes=no";
    if (!h.acceptable) {
        // Not one of ours, or larger than any receiver takes: let the
        // library's parser say so, and read nothing more.
        unsigned char room[1];
        ssl_msg req{};
        req.buf = room;
        req.buf_len = sizeof room;
        const char *body_key = s_.opt_.key.empty() ? nullptr : s_.opt_.key.c_str();
        int rc = ssl_parse_packet(head, static_cast<int>(kHead), body_key,
                                  c.aes ? SSL_BODY_AES : SSL_BODY_PLAIN, &req);
        finish(c, "request=" + std::to_string(c.body_len) + " result=bad-head(" +
                      std::to_string(rc) + ")");
        return false;
    }
    c.head_done = true;
    c.need = h.packet_bytes;
    return true;
}

// Adds bytes read; hands the request on once whole. False: finished or handed on.
bool Server::Loop::took(Conn &c, const unsigned char *p, size_t n) {
    first_byte(c);
    c.in.insert(c.in.end(), p, p + n);
    if (!c.head_done && c.in.size() == kHead && !take_head(c)) return false;
    if (c.head_done && c.in.size() == c.need) {
        if (c.body_len > kInlineBody) {
            hand_to_worker(c);
            return false;
        }
        // A small packet costs less to decode here than to hand over.
        Job job;
        job.packet = std::move(c.in);
        job.body_len = c.body_len;
        job.aes = c.aes;
        s_.work(job);
        reply_with(c, job);
        return false;
    }
    return true;
}

// Reads what is there in one call, head and body together; bytes past the
// request are dropped with the connection.
void Server::Loop::read_plain(Conn &c) {
    unsigned char buf[65536];
    for (;;) {
        size_t want = c.head_done ? c.need - c.in.size() : sizeof buf;
        if (want > sizeof buf) want = sizeof buf;
        ssize_t n = ::recv(c.fd, buf, want, 0);
        if (n > 0 && c.in.empty() && !c.head_done && static_cast<size_t>(n) >= kHead) {
            // The whole request came at once: room for it in one piece. (Only
            // then: a head alone must not make a client's room.)
            const RequestHead h = read_request_head(buf);
            if (h.acceptable && h.packet_bytes <= static_cast<size_t>(n))
                c.in.reserve(h.packet_bytes);
        }
        if (n > 0) {
            for (size_t at = 0; at < static_cast<size_t>(n);) {
                const size_t piece = std::min(static_cast<size_t>(n) - at, c.need - c.in.size());
                if (!took(c, buf + at, piece)) return;
                at += piece;
            }
        } else if (n == 0) {
            abandon(c, "closed");
            return;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return;
        } else if (errno != EINTR) {
            abandon(c, "failed");
            return;
        }
    }
}

void Server::Loop::read_tls(Conn &c) {
    unsigned char buf[65536];
    for (;;) {
        size_t want = c.need - c.in.size();
        if (want > sizeof buf) want = sizeof buf;
        size_t n = 0;
        const TlsStep step = tls_read(c.ssl.get(), buf, want, &n, nullptr);
        if (step == TlsStep::done) {
            if (!took(c, buf, n)) return;
        } else if (step == TlsStep::wait) {
            return;  // nothing more for now
        } else {
            const size_t stage_start = c.head_done ? kHead : 0;
            abandon(c, c.in.size() == stage_start ? "closed" : "failed");
            return;
        }
    }
}

// The handshake starts once the whole ClientHello is in: until then the
// connection waits within the exchange's limit, and the handshake's own
// limit (--idle-timeout) runs from there.
void Server::Loop::peek_hello(Conn &c) {
    static thread_local std::vector<unsigned char> buf(kHelloPeek);
    for (;;) {
        ssize_t n = ::recv(c.fd, buf.data(), buf.size(), MSG_PEEK);
        if (n > 0) {
            first_byte(c);
            size_t hello = 0;
            HelloState state = frame_client_hello(buf.data(), static_cast<size_t>(n), &hello);
            if (state == HelloState::need_more && static_cast<size_t>(n) == buf.size())
                state = HelloState::too_large;
            if (state == HelloState::too_large) finish(c, "result=handshake-failed(hello-too-large)");
            else if (state != HelloState::need_more) start_handshake(c);
            return;
        }
        if (n == 0) {
            abandon(c, "closed");
            return;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno != EINTR) {
            abandon(c, "failed");
            return;
        }
    }
}

// The client may connect again as soon as it has the reply's last byte,
// and that may reach another loop at once: while this connection writes it
// does not count for the limits (it counts again while it waits for room).
void Server::Loop::write_reply(Conn &c) {
    uncount(c);
    while (c.sent < c.out.size()) {
        const size_t left = c.out.size() - c.sent;
        if (c.ssl) {
            // All or nothing: a wait retries the same bytes.
            const TlsStep step = tls_write(c.ssl.get(), c.out.data() + c.sent, left, nullptr);
            if (step == TlsStep::done) c.sent = c.out.size();
            else if (step == TlsStep::wait) {
                recount(c);
                return;  // the socket is full: wait for room
            } else {
                abandon(c, "failed");
                return;
            }
        } else {
            ssize_t n = ::send(c.fd, c.out.data() + c.sent, left, MSG_NOSIGNAL);
            if (n > 0) c.sent += static_cast<size_t>(n);
            else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                recount(c);
                return;
            } else if (n < 0 && errno == EINTR) continue;
            else {
                abandon(c, "failed");
                return;
            }
        }
    }
    if (!c.ssl) ::shutdown(c.fd, SHUT_WR);  // the reply ends with a FIN
    finish(c, "result=ok", true);
}

// The whole ClientHello is in: the handshake runs in this loop from here,
// each step as far as the socket allows, within --idle-timeout from now
// (and the exchange's limit). Waiting for its client, it counts as idle.
void Server::Loop::start_handshake(Conn &c) {
    c.ssl = new_tls_connection(s_.tls_ctx_.get(), c.fd);
    if (!c.ssl) {
        finish(c, "result=handshake-failed(no-memory)");
        return;
    }
    c.stage = Stage::handshake;
    set_timer(c, std::min(c.deadline, Clock::now() + milliseconds(s_.opt_.idle_timeout_ms)));
    handshake(c);
}

void Server::Loop::handshake(Conn &c) {
    std::string detail;
    const TlsStep step = tls_handshake(c.ssl.get(), &detail);
    if (step == TlsStep::wait) return;
    if (step != TlsStep::done) {
        finish(c, "result=handshake-failed detail=\"" + quotable(detail) + "\"");
        return;
    }
    c.negotiated = tls_negotiated(c.ssl.get());
    if (!s_.opt_.client_ca.empty()) c.client = tls_peer_subject(c.ssl.get());
    c.stage = Stage::tls_request;
    c.in.clear();
    set_timer(c, c.deadline);
    if (stopping_ && Clock::now() >= grace_end_) {
        abandon(c, "stopped");
        return;
    }
    read_tls(c);  // the request may be in already
}

void Server::Loop::hand_to_worker(Conn &c) {
    auto job = std::make_unique<Job>();
    job->loop = this;
    job->id = c.id;
    job->packet = std::move(c.in);
    c.in.clear();
    job->body_len = c.body_len;
    job->aes = c.aes;
    c.stage = Stage::compute;
    clear_timer(c);
    track_idle(c, false);
    s_.queue_job(std::move(job));
}

void Server::Loop::reply_with(Conn &c, Job &job) {
    append_field(c.what, job.what);
    if (!job.ok) {
        finish(c, "");
        return;
    }
    c.out = std::move(job.reply);
    c.sent = 0;
    c.stage = Stage::reply;
    track_idle(c, false);
    set_timer(c, c.deadline);
    write_reply(c);
}

// Ends a connection that is waiting on its client, with what it got so far.
void Server::Loop::abandon(Conn &c, const char *io) {
    const std::string why = std::string("(") + io + ")";
    switch (c.stage) {
    case Stage::hello: finish(c, "result=handshake-failed" + why); break;
    case Stage::handshake:
        finish(c, "result=handshake-failed detail=\"" + quotable(tls_waiting_detail(c.ssl.get())) +
                      "\" cut=" + io);
        break;
    case Stage::reply: finish(c, "result=reply-not-sent" + why); break;
    default:
        if (c.head_done)
            finish(c, "request=" + std::to_string(c.body_len) + " result=short-request" + why);
        else
            finish(c, "result=no-request" + why);
        break;
    }
}

void Server::Loop::finish(Conn &c, const std::string &result, bool ok) {
    append_field(c.what, result);
    if (c.ssl) tls_close_notify(c.ssl.get());
    ::close(c.fd);  // also leaves the epoll set
    ++exchanges;
    if (!ok) ++failures;
    // A TLS connection names what its handshake agreed on, or only that it
    // was one when the handshake did not finish.
    const std::string &tls = !s_.opt_.tls ? kPlain : c.negotiated.empty() ? kUnfinished : c.negotiated;
    s_.log_->add(exchange_line(c.number, c.peer, tls, c.client, c.what, ms_since(c.t0)));
    clear_timer(c);
    track_idle(c, false);
    uncount(c);
    conns_.erase(c.id);  // c is gone from here on
}

}  // namespace tool
