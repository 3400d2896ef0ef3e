/*
 * Lets one loop sleep until a descriptor is ready, another thread calls wake, or a deadline nears.
 * DeadlineSet sorts pairs of time and id, while each Deadline keeps a copy of its time so that its
 * pair can be found again. wait_ms yields a timeout suited to EventPoll::wait, and pop_due then
 * hands out one due id per call until it returns false.
 */
#include "serve_events.h"

#include <cerrno>
#include <cstring>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tool {

EventPoll::~EventPoll() {
    for (int fd : {epoll_fd_, wake_fd_})
        if (fd >= 0) ::close(fd);
}

bool EventPoll::open(uint64_t wake_tag, std::string *error) {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_fd_ < 0 || wake_fd_ < 0 || !add(wake_fd_, EPOLLIN, wake_tag)) {
        *error = std::string("epoll: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool EventPoll::add(int fd, uint32_t events, uint64_t tag) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tag;
    return ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void EventPoll::remove(int fd) { ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr); }

void EventPoll::wake() {
    uint64_t one = 1;
    ssize_t r = ::write(wake_fd_, &one, sizeof one);
    (void)r;  // a counter that cannot grow already wakes the loop
}

// One read returns the sum of the wake-ups and resets the counter to zero; until then the
// level-triggered epoll set keeps reporting it.
void EventPoll::take_wakes() {
    uint64_t count;
    ssize_t r = ::read(wake_fd_, &count, sizeof count);
    (void)r;
}

int EventPoll::wait(epoll_event *events, int max, int timeout_ms) {
    return ::epoll_wait(epoll_fd_, events, max, timeout_ms);
}

void DeadlineSet::arm(Deadline &d, uint64_t id, Clock::time_point at) {
    if (d.armed && d.at == at) return;
    // The old pair is found by the old time, so it must go before d.at changes.
    if (d.armed) due_.erase({d.at, id});
    d.at = at;
    d.armed = true;
    due_.insert({at, id});
}

void DeadlineSet::disarm(Deadline &d, uint64_t id) {
    if (d.armed) due_.erase({d.at, id});
    d.armed = false;
}

bool DeadlineSet::pop_due(Clock::time_point now, uint64_t *id) {
    if (due_.empty() || due_.begin()->first > now) return false;
    *id = due_.begin()->second;
    due_.erase(due_.begin());
    return true;
}

int DeadlineSet::wait_ms(Clock::time_point now) const {
    return due_.empty() ? 100 : ms_until(now, due_.begin()->first);
}

int ms_until(Clock::time_point now, Clock::time_point at) {
    if (at <= now) return 0;
    // The cast drops the fraction, so one is added: 2.3 ms becomes 3, and the wait does not end
    // short of the deadline.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - now).count() + 1;
    return ms > 100 ? 100 : static_cast<int>(ms);
}

}  // namespace tool
