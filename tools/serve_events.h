// The event machinery of one loop of `sealwire serve`: an epoll set with a
// wake-up counter that other threads write, and the deadlines of its
// connections in time order. It knows descriptors and tags, not
// connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <sys/epoll.h>
#include <utility>

namespace tool {

using Clock = std::chrono::steady_clock;

class EventPoll {
public:
    EventPoll() = default;
    ~EventPoll();
    EventPoll(const EventPoll &) = delete;
    EventPoll &operator=(const EventPoll &) = delete;

    // The epoll set, and the wake-up counter in it under `wake_tag`.
    bool open(uint64_t wake_tag, std::string *error);
    bool add(int fd, uint32_t events, uint64_t tag);
    void remove(int fd);
    // From any thread: the next wait ends at once.
    void wake();
    // Takes the wake-ups so far (after the wake tag was reported).
    void take_wakes();
    int wait(epoll_event *events, int max, int timeout_ms);

private:
    int epoll_fd_ = -1;
    int wake_fd_ = -1;  // eventfd
};

// When a connection next needs the loop without an event from its client.
struct Deadline {
    bool armed = false;
    Clock::time_point at{};
};

class DeadlineSet {
public:
    void arm(Deadline &d, uint64_t id, Clock::time_point at);
    void disarm(Deadline &d, uint64_t id);
    bool empty() const { return due_.empty(); }
    // The id of one whose time has come, taken out of the set (its owner
    // marks its Deadline unarmed), or false.
    bool pop_due(Clock::time_point now, uint64_t *id);
    // For the wait: until the next deadline, at most 100 ms.
    int wait_ms(Clock::time_point now) const;

private:
    std::set<std::pair<Clock::time_point, uint64_t>> due_;
};

// Milliseconds from now to `at` for a wait, rounded up, at most 100.
int ms_until(Clock::time_point now, Clock::time_point at);

}  // namespace tool
