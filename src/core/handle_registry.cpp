#include "core/handle_registry.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "core/no_destructor.h"

namespace sw {
namespace {

// Handles are spread over shards by address, so that threads working on
// different handles seldom wait for the same lock.
constexpr size_t kShards = 16;

struct Shard {
    // Buckets for this many handles are made with the shard, so that a
    // handle's record is the only allocation its registration makes.
    Shard() { live.reserve(32); }
    std::mutex mutex;
    std::unordered_map<const void *, HandleKind> live;
};

Shard &shard_of(const void *h) {
    // Without memory for the buckets the first use throws and the next one
    // tries again.
    static NoDestructor<std::array<Shard, kShards>> shards;
    // Library objects are at least 8-byte aligned: the low bits say nothing.
    const uintptr_t a = reinterpret_cast<uintptr_t>(h);
    return (*shards)[(a >> 3 ^ a >> 7) % kShards];
}

}  // namespace

void register_handle(const void *h, HandleKind kind) {
    Shard &s = shard_of(h);
    std::lock_guard<std::mutex> guard(s.mutex);
    s.live[h] = kind;
}

bool handle_is_live(const void *h, HandleKind kind) {
    Shard &s = shard_of(h);
    std::lock_guard<std::mutex> guard(s.mutex);
    auto it = s.live.find(h);
    return it != s.live.end() && it->second == kind;
}

bool release_handle(const void *h, HandleKind kind) {
    Shard &s = shard_of(h);
    std::lock_guard<std::mutex> guard(s.mutex);
    auto it = s.live.find(h);
    if (it == s.live.end() || it->second != kind) return false;
    s.live.erase(it);
    return true;
}

}  // namespace sw
