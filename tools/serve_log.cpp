#include "serve_log.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tool {

namespace {

using Clock = std::chrono::steady_clock;

// How long the writer gathers lines after the first of a batch: one wake-up
// for the lines of many exchanges, not one per line.
constexpr auto kGather = std::chrono::milliseconds(2);

// A pipe or a terminal opened a second time, non-blocking: the flag belongs
// to the new open file alone, not to the one shared with the parent. A
// regular file never blocks for long; a socket is polled.
int writable_copy(int fd, bool *own) {
    *own = false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) return fd;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    int copy = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_APPEND);
    if (copy < 0) return fd;
    *own = true;
    return copy;
}

}  // namespace

LogQueue::LogQueue(Sink sink, size_t capacity) : sink_(std::move(sink)), capacity_(capacity) {
    thread_ = std::thread(&LogQueue::writer, this);
}

LogQueue::LogQueue(int fd, size_t capacity) : capacity_(capacity) {
    fd_ = writable_copy(fd, &own_fd_);
    thread_ = std::thread(&LogQueue::writer, this);
}

LogQueue::~LogQueue() {
    close(Clock::now());
    if (own_fd_) ::close(fd_);
}

// Wakes the writer only for the first line of a batch, and when the queue
// is half full (it may be gathering).
void LogQueue::add(std::string line) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closing_ || lines_.size() >= capacity_) {
            ++dropped_;
            return;
        }
        line += '\n';
        lines_.push_back(std::move(line));
        wake = lines_.size() == 1 || lines_.size() == capacity_ / 2;
    }
    if (wake) cv_.notify_one();
}

void LogQueue::close(Clock::time_point deadline) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!closing_) {
            closing_ = true;
            deadline_ = deadline;
        }
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
}

long LogQueue::dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

// Takes every queued line at once and writes them in pieces of whole
// lines: one wake-up and one write for many lines when exchanges are quick.
void LogQueue::writer() {
    std::deque<std::string> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [&] { return closing_ || !lines_.empty(); });
            cv_.wait_for(lock, kGather,
                         [&] { return closing_ || lines_.size() >= capacity_ / 2; });
            if (lines_.empty()) return;
            if (closing_ && Clock::now() >= deadline_) {
                dropped_ += static_cast<long>(lines_.size());
                lines_.clear();
                return;
            }
            batch.swap(lines_);
        }
        std::string piece;
        long in_piece = 0, lost = 0;
        auto flush = [&] {
            if (!piece.empty() && !write_piece(piece)) lost += in_piece;
            piece.clear();
            in_piece = 0;
        };
        for (auto &line : batch) {
            if (sink_) {
                line.pop_back();
                sink_(line);
                continue;
            }
            if (!piece.empty() && piece.size() + line.size() > PIPE_BUF) flush();
            piece += line;
            ++in_piece;
        }
        flush();
        batch.clear();
        if (lost > 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            dropped_ += lost;
        }
    }
}

// Waits for room, then writes at most PIPE_BUF bytes at a time, which a
// pipe takes whole once it reports room; gives up at the closing deadline.
bool LogQueue::write_piece(const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        int wait_ms = 50;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closing_) {
                const auto left = deadline_ - Clock::now();
                if (left <= Clock::duration::zero()) return false;
                wait_ms = static_cast<int>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1;
                if (wait_ms > 50) wait_ms = 50;
            }
        }
        pollfd p{fd_, POLLOUT, 0};
        int r = ::poll(&p, 1, wait_ms);
        if (r < 0 && errno != EINTR) return false;
        if (r <= 0) continue;
        if (p.revents & (POLLERR | POLLNVAL)) return false;
        size_t piece = text.size() - done;
        if (piece > PIPE_BUF) piece = PIPE_BUF;
        ssize_t n = ::write(fd_, text.data() + done, piece);
        if (n > 0) done += static_cast<size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    }
    return true;
}

}  // namespace tool
