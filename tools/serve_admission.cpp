// A new connection under the server's limits, which hold across the loops:
// over a limit the oldest idle connection goes, whichever loop holds it.
#include "serve_loop.h"

namespace tool {

void Server::Loop::track_idle(Conn &c, bool idle) {
    if (c.idle == idle) return;
    c.idle = idle;
    if (idle) idle_.add(c.id, c.slot);
    else idle_.remove(c.id, c.slot);
}

// The oldest idle connection of this loop (of a client's slot, or of all).
void Server::Loop::evict_oldest(long slot) {
    uint64_t id = 0;
    if (idle_.oldest(slot, &id)) abandon(*conns_.at(id), "evicted");
}

// Over a limit the oldest idle connection goes, whichever loop holds it:
// here at once; in another loop at its next wake-up, the new connection
// counting meanwhile. False: no room (*refused says which limit).
bool Server::Loop::make_room(Conn &c, uint32_t tag, std::string *refused) {
    ClientTable &clients = *s_.clients_;
    for (int attempt = 0;; ++attempt) {
        const ClientTable::Take t = clients.take(tag, s_.opt_.max_per_client, &c.slot);
        if (t == ClientTable::Take::taken) break;
        if (t == ClientTable::Take::full) {
            *refused = "refused(client-table-full)";
            return false;
        }
        Loop *holder = s_.oldest_idle(static_cast<long>(c.slot));
        if (!holder || attempt > 2) {
            *refused = "refused(per-client-limit)";
            return false;
        }
        if (holder != this) {
            holder->request_eviction(static_cast<long>(c.slot));
            clients.force_take(c.slot);
            break;
        }
        evict_oldest(static_cast<long>(c.slot));
    }
    if (s_.open_.fetch_add(1, std::memory_order_acq_rel) >= s_.opt_.max_connections) {
        Loop *holder = s_.oldest_idle(-1);
        if (!holder) {
            s_.open_.fetch_sub(1, std::memory_order_acq_rel);
            clients.release(c.slot);
            *refused = "refused(connection-limit)";
            return false;
        }
        if (holder != this) holder->request_eviction(-1);
        else evict_oldest(-1);
    }
    return true;
}

void Server::Loop::uncount(Conn &c) {
    if (!c.counted) return;
    c.counted = false;
    s_.clients_->release(c.slot);
    s_.open_.fetch_sub(1, std::memory_order_acq_rel);
}

void Server::Loop::recount(Conn &c) {
    if (c.counted) return;
    c.counted = true;
    s_.clients_->force_take(c.slot);
    s_.open_.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace tool
