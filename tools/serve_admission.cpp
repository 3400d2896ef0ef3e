// A new connection under the server's limits, which hold across the loops:
// over a limit the oldest idle connection goes, whichever loop holds it,
// and the new one takes its places in the counts. It is admitted only by
// an eviction that happened, or refused: a count never passes its limit.
#include "serve_loop.h"

namespace tool {

namespace {

// Rounds a new connection may take before it is refused: a round ends
// without room when the idle connection it was meant to replace got busy
// or went meanwhile, or another new connection took the room first.
constexpr int kAdmissionRounds = 4;

}  // namespace

void Server::Loop::track_idle(Conn &c, bool idle) {
    if (c.idle == idle) return;
    c.idle = idle;
    if (idle) idle_.add(c.id, c.slot);
    else idle_.remove(c.id, c.slot);
}

// The oldest idle connection of this loop (of a client's slot, or of all)
// goes, and its places in the counts stay taken.
void Server::Loop::evict_oldest(long slot) {
    uint64_t id = 0;
    if (idle_.oldest(slot, &id)) abandon(*conns_.at(id), "evicted");
}

// The oldest idle connection (of a client's slot, or of all) goes, and
// its places pass to the connection that takes its own: the server's count
// always, its client's too for the per-client limit. False: none is idle.
bool Server::Loop::evict_for_room(long slot) {
    uint64_t id = 0;
    if (!idle_.oldest(slot, &id)) return false;
    Conn &evicted = *conns_.at(id);
    evicted.holds_open = false;
    if (slot >= 0) evicted.holds_slot = false;
    abandon(evicted, "evicted");
    return true;
}

void Server::Loop::admit(Conn &c) {
    ClientTable &clients = *s_.clients_;
    const ServeOptions &opt = s_.opt_;
    while (c.admission_rounds++ < kAdmissionRounds) {
        if (!c.holds_slot) {
            const ClientTable::Take t = clients.take(c.tag, opt.max_per_client, &c.slot);
            if (t == ClientTable::Take::full) {
                finish(c, "result=refused(client-table-full)");
                return;
            }
            if (t == ClientTable::Take::taken) {
                c.holds_slot = true;
            } else {
                Loop *holder = s_.oldest_idle(static_cast<long>(c.slot));
                if (holder == nullptr) break;
                if (holder != this) {
                    holder->request_eviction({static_cast<long>(c.slot), this, c.id, false});
                    return;  // the answer goes on from here
                }
                if (evict_for_room(static_cast<long>(c.slot))) {
                    c.holds_slot = c.holds_open = true;
                    admitted(c);
                    return;
                }
                continue;
            }
        }
        int open = s_.open_.load(std::memory_order_acquire);
        while (open < opt.max_connections &&
               !s_.open_.compare_exchange_weak(open, open + 1, std::memory_order_acq_rel)) {
        }
        if (open < opt.max_connections) {
            c.holds_open = true;
            admitted(c);
            return;
        }
        Loop *holder = s_.oldest_idle(-1);
        if (holder == nullptr) break;
        if (holder != this) {
            holder->request_eviction({-1, this, c.id, false});
            return;
        }
        if (evict_for_room(-1)) {
            c.holds_open = true;
            admitted(c);
            return;
        }
    }
    finish(c, c.holds_slot ? "result=refused(connection-limit)" : "result=refused(per-client-limit)");
}

// In its places: the connection waits on its client from here.
void Server::Loop::admitted(Conn &c) {
    c.stage = s_.opt_.tls ? Stage::hello : Stage::request;
    track_idle(c, true);
    // The request often came with the connection: then it is answered and
    // closed before epoll ever hears of it.
    const uint64_t id = c.id;
    on_event(c);
    auto it = conns_.find(id);
    if (it != conns_.end()) watch(*it->second);
}

void Server::Loop::serve_eviction(Eviction e) {
    e.done = evict_for_room(e.slot);
    if (e.asker == this) take_answer(e);
    else e.asker->answer_eviction(e);
}

void Server::Loop::take_answer(const Eviction &e) {
    auto it = conns_.find(e.waiting);
    if (it == conns_.end() || it->second->stage != Stage::admission) {
        // It went meanwhile (its deadline, a stop): the places come back.
        if (e.done) {
            if (e.slot >= 0) s_.clients_->release(static_cast<size_t>(e.slot));
            s_.open_.fetch_sub(1, std::memory_order_acq_rel);
        }
        return;
    }
    Conn &c = *it->second;
    if (!e.done) {
        admit(c);  // another round
        return;
    }
    c.holds_open = true;
    if (e.slot >= 0) c.holds_slot = true;
    admitted(c);
}

void Server::Loop::uncount(Conn &c) {
    if (c.holds_slot) s_.clients_->release(c.slot);
    if (c.holds_open) s_.open_.fetch_sub(1, std::memory_order_acq_rel);
    c.holds_slot = c.holds_open = false;
}

// A reply that waits for room counts again, whatever the counts: it was
// admitted (write_reply says why it did not count meanwhile).
void Server::Loop::recount(Conn &c) {
    if (!c.holds_slot) s_.clients_->force_take(c.slot);
    if (!c.holds_open) s_.open_.fetch_add(1, std::memory_order_acq_rel);
    c.holds_slot = c.holds_open = true;
}

}  // namespace tool
