/*
 * Counts open connections per client in a fixed, open-addressed table of atomic words, and keeps
 * one loop's idle connections sorted by id. take finds or makes a client's slot, and the slot
 * number it gives back is what force_take and release work on afterwards. The counts may change
 * from several threads at once, whereas the sets of IdleIndex have no lock and belong to one
 * thread, which publishes the smallest ids through atomics after each change.
 */
#include "serve_limits.h"

namespace tool {

namespace {

// The slot word: the client's tag above, its open connections below.
constexpr int kTagShift = 32;
constexpr uint64_t kCountMask = 0xFFFFFFFFull;
constexpr size_t kProbe = 64;  // slots a client's entry may be from its home

// The multiplication spreads nearby tags over the table; the shift skips the product's low bits,
// which depend only on the tag's low bits.
size_t home_of(uint32_t tag, size_t mask) {
    uint64_t h = tag * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> 20) & mask;
}

}  // namespace

ClientTable::ClientTable(size_t max_connections) {
    // At most max_connections clients hold a count: an eighth full at most.
    size_t capacity = 4096;
    while (capacity < 8 * max_connections && capacity < (size_t{1} << 22)) capacity *= 2;
    slots_.reset(new std::atomic<uint64_t>[capacity]);
    for (size_t i = 0; i < capacity; ++i) slots_[i].store(0, std::memory_order_relaxed);
    mask_ = capacity - 1;
}

bool ClientTable::take_known(uint64_t tag, int limit, size_t *slot, bool *at_limit) {
    const size_t home = home_of(static_cast<uint32_t>(tag), mask_);
    for (size_t i = 0; i < kProbe; ++i) {
        const size_t at = (home + i) & mask_;
        uint64_t word = slots_[at].load(std::memory_order_acquire);
        // A failed swap reloads word, so tag and limit are both checked again: the slot may have
        // been reclaimed or its count raised meanwhile.
        while ((word >> kTagShift) == tag) {
            if ((word & kCountMask) >= static_cast<uint64_t>(limit)) {
                *slot = at;
                *at_limit = true;
                return true;
            }
            if (slots_[at].compare_exchange_weak(word, word + 1, std::memory_order_acq_rel)) {
                *slot = at;
                *at_limit = false;
                return true;
            }
        }
    }
    return false;
}

ClientTable::Take ClientTable::take(uint64_t tag, int limit, size_t *slot) {
    bool at_limit = false;
    if (take_known(tag, limit, slot, &at_limit)) return at_limit ? Take::at_limit : Take::taken;
    // A new client: only here are entries made or reclaimed, so that no
    // client ever has two.
    std::lock_guard<std::mutex> lock(make_mutex_);
    // Another thread may have made the entry while this one waited for the mutex.
    if (take_known(tag, limit, slot, &at_limit)) return at_limit ? Take::at_limit : Take::taken;
    const size_t home = home_of(static_cast<uint32_t>(tag), mask_);
    // If the first round finds all 64 slots occupied, it clears those whose count is zero and the
    // second tries again. The result can be full even with free slots elsewhere in the table.
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < kProbe; ++i) {
            const size_t at = (home + i) & mask_;
            uint64_t empty = 0;
            if (slots_[at].compare_exchange_strong(empty, (tag << kTagShift) | 1,
                                                   std::memory_order_acq_rel)) {
                *slot = at;
                return Take::taken;
            }
        }
        // Entries of clients with nothing open go; one revived meanwhile stays.
        for (size_t i = 0; i < kProbe; ++i) {
            const size_t at = (home + i) & mask_;
            uint64_t word = slots_[at].load(std::memory_order_acquire);
            if (word != 0 && (word & kCountMask) == 0)
                slots_[at].compare_exchange_strong(word, 0, std::memory_order_acq_rel);
        }
    }
    return Take::full;
}

void ClientTable::force_take(size_t slot) { slots_[slot].fetch_add(1, std::memory_order_acq_rel); }

// The tag stays when the count reaches zero, so a returning client is found without the mutex
// until its slot is reclaimed.
void ClientTable::release(size_t slot) { slots_[slot].fetch_sub(1, std::memory_order_acq_rel); }

IdleIndex::IdleIndex(size_t slots) : oldest_of_(new std::atomic<long>[slots]) {
    for (size_t i = 0; i < slots; ++i) oldest_of_[i].store(kNoIdle, std::memory_order_relaxed);
}

void IdleIndex::add(uint64_t id, size_t slot) {
    all_.insert(id);
    of_slot_[slot].insert(id);
    publish(slot);
}

void IdleIndex::remove(uint64_t id, size_t slot) {
    all_.erase(id);
    auto it = of_slot_.find(slot);
    if (it != of_slot_.end()) {
        it->second.erase(id);
        // An emptied set must go, because oldest and publish read begin() of whatever set they
        // find.
        if (it->second.empty()) of_slot_.erase(it);
    }
    publish(slot);
}

bool IdleIndex::oldest(long slot, uint64_t *id) const {
    if (slot < 0) {
        if (all_.empty()) return false;
        *id = *all_.begin();
        return true;
    }
    auto it = of_slot_.find(static_cast<size_t>(slot));
    if (it == of_slot_.end()) return false;
    *id = *it->second.begin();
    return true;
}

void IdleIndex::publish(size_t slot) {
    oldest_.store(all_.empty() ? kNoIdle : static_cast<long>(*all_.begin()),
                  std::memory_order_release);
    auto it = of_slot_.find(slot);
    oldest_of_[slot].store(it == of_slot_.end() ? kNoIdle : static_cast<long>(*it->second.begin()),
                           std::memory_order_release);
}

}  // namespace tool
