// The exchange log of the reference server: lines go through a bounded queue
// to one writer thread, so that a slow or stalled reader of the log never
// holds an exchange. Lines that find the queue full are dropped and counted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tool {

class LogQueue {
public:
    using Sink = std::function<void(const std::string &)>;

    // Lines go to the sink, which must not block for long (an in-memory log).
    LogQueue(Sink sink, size_t capacity);
    // Lines go to the descriptor (standard output); a full pipe or a stopped
    // terminal only delays the writer, and close() gives up on it.
    LogQueue(int fd, size_t capacity);
    ~LogQueue();
    LogQueue(const LogQueue &) = delete;
    LogQueue &operator=(const LogQueue &) = delete;

    // Never waits for the writer. Adds the newline.
    void add(std::string line);
    // Writes what is queued until the deadline, counts the rest as dropped,
    // and ends the writer. Later lines are dropped.
    void close(std::chrono::steady_clock::time_point deadline);
    long dropped() const;

private:
    void writer();
    bool write_piece(const std::string &text);

    Sink sink_;
    int fd_ = -1;
    bool own_fd_ = false;
    size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::string> lines_;
    bool closing_ = false;
    std::chrono::steady_clock::time_point deadline_{};
    long dropped_ = 0;
    std::thread thread_;
};

}  // namespace tool
