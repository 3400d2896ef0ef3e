#include "transport/tls_session_cache.h"

#include <cstring>
#include <list>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

#include "tls/tls_context.h"
#include "transport/tls_policy.h"
#include "core/no_destructor.h"

namespace sw {
namespace {

struct Entry {
    SessionKey key;
    SessionPtr session;  // the cache's own reference
};

struct KeyHash {
    size_t operator()(const SessionKey &k) const {
        uint64_t h = k.words[2];
        h = h * 0x9E3779B97F4A7C15ull ^ k.words[1];
        h = h * 0x9E3779B97F4A7C15ull ^ k.words[0];
        return static_cast<size_t>(h ^ (h >> 32));
    }
};

// Guarded by mutex. The list runs from the session used last to the one
// used longest ago; the map finds a key's place in it.
struct State {
    std::mutex mutex;
    SslCtxPtr ctx;  // the cache's own reference
    uint64_t ctx_generation = 0;  // of the policy ctx was made for
    std::list<Entry> lru;
    std::unordered_map<SessionKey, std::list<Entry>::iterator, KeyHash> index;
};

State &state() {
    // Never destroyed: exchanges may still run on other threads at exit.
    static NoDestructor<State> s;
    return *s;
}

// A reference of its own to a session someone else holds.
SessionPtr new_reference(SSL_SESSION *session) {
    SSL_SESSION_up_ref(session);
    return SessionPtr(session);
}

void drop_all(State &s) {
    s.index.clear();
    s.lru.clear();
    s.ctx.reset();  // exchanges running keep their reference
}

void teardown() {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    drop_all(s);
}

}  // namespace

std::unique_ptr<TlsContext> acquire_exchange_ctx(const TlsPolicy &policy) {
    State &s = state();
    SslCtxPtr ref;
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        if (s.ctx == nullptr || s.ctx_generation != policy.generation) {
            // Made as ssl_create(0) makes every client context, so that a
            // failure reads the same; its roots as the policy needs them.
            TlsContext made;
            if (made.create(0, false) != 0) return nullptr;
            if (!set_up_exchange_ctx(policy, made.ctx.get())) return nullptr;
            if (s.ctx == nullptr || policy.generation > s.ctx_generation) {
                // A newer policy: the sessions kept passed the old one's checks.
                drop_all(s);
                s.ctx = std::move(made.ctx);
                s.ctx_generation = policy.generation;
            } else {
                // An exchange begun under an older policy: a context of its own.
                ref = std::move(made.ctx);
            }
        }
        if (ref == nullptr) {
            SSL_CTX_up_ref(s.ctx.get());
            ref.reset(s.ctx.get());
        }
    }
    std::unique_ptr<TlsContext> owner(new (std::nothrow) TlsContext);
    if (owner == nullptr) return nullptr;  // the reference goes with ref
    owner->ctx = std::move(ref);
    return owner;
}

uint64_t session_key(uint32_t ip, uint16_t port) {
    return (static_cast<uint64_t>(ip) << 16) | port;
}

SessionKey session_key_v6(const unsigned char *address, uint32_t scope, uint16_t port) {
    SessionKey key;
    std::memcpy(&key.words[0], address, 8);
    std::memcpy(&key.words[1], address + 8, 8);
    // The top byte tells it from an IPv4 key, whose top 16 bits are 0.
    key.words[2] = (uint64_t{6} << 56) | (static_cast<uint64_t>(scope) << 16) | port;
    return key;
}

SessionPtr find_session(const SessionKey &key) {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    auto it = s.index.find(key);
    if (it == s.index.end()) return nullptr;
    s.lru.splice(s.lru.begin(), s.lru, it->second);
    return new_reference(it->second->session.get());
}

void store_session(const SessionKey &key, SSL_SESSION *session, const SSL_CTX *made_with) {
    if (session == nullptr || !SSL_SESSION_is_resumable(session)) return;
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    // The exchange still holds its context, so a new one made since is
    // never at the same address.
    if (made_with == nullptr || made_with != s.ctx.get()) return;
    auto it = s.index.find(key);
    if (it != s.index.end()) {
        if (it->second->session.get() != session) it->second->session = new_reference(session);
        s.lru.splice(s.lru.begin(), s.lru, it->second);
        return;
    }
    // The containers allocate; without memory the session is simply not kept.
    try {
        if (s.lru.size() >= kMaxCachedSessions) {
            s.index.erase(s.lru.back().key);
            s.lru.pop_back();  // frees the oldest session
        }
        s.lru.push_front(Entry{key, SessionPtr()});
        try {
            s.index.emplace(key, s.lru.begin());
        } catch (const std::bad_alloc &) {
            s.lru.pop_front();
            return;
        }
        s.lru.front().session = new_reference(session);
    } catch (const std::bad_alloc &) {
    }
}

size_t cached_session_count() {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    return s.lru.size();
}

void stop_exchange_tls() { teardown(); }

}  // namespace sw
