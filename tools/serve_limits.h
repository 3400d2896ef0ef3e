// The connection limits of `sealwire serve` (--max-connections and
// --max-per-client), which hold for the whole server across its loops: the
// open connections per client address, and each loop's idle connections
// in age order, whose oldest the other loops can see without a lock.
#pragma once

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

namespace tool {

constexpr long kNoIdle = LONG_MAX;

// Open connections per client address, shared by the loops without a lock
// on the way of a known address: each slot is one atomic word holding the
// address's tag and its count. A slot is made (under a mutex) only the
// first time an address is seen, or after its slot was reclaimed.
class ClientTable {
public:
    enum class Take { taken, at_limit, full };
    explicit ClientTable(size_t max_connections);
    // One more connection of the client; *slot names it from then on (also
    // at_limit, where the count stays).
    Take take(uint64_t tag, int limit, size_t *slot);
    // One more beyond the limit, for a connection already admitted.
    void force_take(size_t slot);
    void release(size_t slot);
    size_t capacity() const { return mask_ + 1; }

private:
    bool take_known(uint64_t tag, int limit, size_t *slot, bool *at_limit);
    std::unique_ptr<std::atomic<uint64_t>[]> slots_;
    size_t mask_ = 0;
    std::mutex make_mutex_;
};

// One loop's idle connections (waiting on their clients) by number, which
// is their age: of all, and of each client slot. The loop alone changes
// it; the oldest numbers are published for the other loops.
class IdleIndex {
public:
    explicit IdleIndex(size_t slots);
    void add(uint64_t id, size_t slot);
    void remove(uint64_t id, size_t slot);
    bool empty() const { return all_.empty(); }
    // This loop's oldest (of a slot, or of all with slot -1); false: none.
    bool oldest(long slot, uint64_t *id) const;

    // From any thread: the oldest's number, or kNoIdle.
    long published_oldest() const { return oldest_.load(std::memory_order_acquire); }
    long published_oldest(size_t slot) const {
        return oldest_of_[slot].load(std::memory_order_acquire);
    }

private:
    void publish(size_t slot);
    std::set<uint64_t> all_;
    std::unordered_map<size_t, std::set<uint64_t>> of_slot_;
    std::atomic<long> oldest_{kNoIdle};
    std::unique_ptr<std::atomic<long>[]> oldest_of_;
};

}  // namespace tool
