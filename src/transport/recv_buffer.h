// The exchange's receive buffer, one kept per thread: an exchange borrows
// its thread's and gives it back at its end, so that a thread's exchanges
// after its first allocate nothing for it. It is freed when its thread ends.
#pragma once

namespace sw {

constexpr int kRecvBufSize = 102400;

class ThreadRecvBuffer {
public:
    // Takes the thread's buffer, or allocates one (data() null when that
    // fails) when the thread has none or another exchange holds it.
    ThreadRecvBuffer();
    // No buffer at all (data() null): an exchange of a batch, whose reads
    // go through the batch's one buffer.
    struct None {};
    explicit ThreadRecvBuffer(None) {}
    // Gives the buffer back to the thread, or frees it when the thread has
    // one again.
    ~ThreadRecvBuffer();
    ThreadRecvBuffer(const ThreadRecvBuffer &) = delete;
    ThreadRecvBuffer &operator=(const ThreadRecvBuffer &) = delete;

    unsigned char *data() const { return data_; }

private:
    unsigned char *data_ = nullptr;
};

}  // namespace sw
