#include "transport/recv_buffer.h"

#include <cstdint>
#include <new>

#include "zrt/zrt.h"

namespace sw {
namespace {

void free_buffer(void *buffer) { delete[] static_cast<unsigned char *>(buffer); }

// The thread slot lives as long as the library is loaded (not from ssl_init
// to ssl_uninit), so that a host that starts and stops the library leaves no
// buffer behind on its threads. Unloading frees the unloading thread's.
class BufferSlot {
public:
    BufferSlot() : slot_(ZRT_ThreadTls_CreateOwned(free_buffer)) {}
    ~BufferSlot() {
        if (slot_ == ZRT_TLS_INVALID) return;
        free_buffer(take());
        ZRT_ThreadTls_Destroy(slot_);
    }
    BufferSlot(const BufferSlot &) = delete;
    BufferSlot &operator=(const BufferSlot &) = delete;

    // The thread's buffer, which the slot then no longer holds; null if none.
    unsigned char *take() {
        if (slot_ == ZRT_TLS_INVALID) return nullptr;
        void *buffer = ZRT_ThreadTls_GetValue(slot_);
        if (buffer != nullptr) ZRT_ThreadTls_SetValue(slot_, nullptr);
        return static_cast<unsigned char *>(buffer);
    }
    // Keeps buffer as the thread's; false when the slot holds one already.
    bool keep(unsigned char *buffer) {
        if (slot_ == ZRT_TLS_INVALID || ZRT_ThreadTls_GetValue(slot_) != nullptr) return false;
        return ZRT_ThreadTls_SetValue(slot_, buffer) == 0;
    }

private:
    const uint32_t slot_;
};

BufferSlot &buffer_slot() {
    static BufferSlot slot;
    return slot;
}

}  // namespace

ThreadRecvBuffer::ThreadRecvBuffer() : data_(buffer_slot().take()) {
    // Every byte is received before it is read: no clearing.
    if (data_ == nullptr) data_ = new (std::nothrow) unsigned char[kRecvBufSize];
}

ThreadRecvBuffer::~ThreadRecvBuffer() {
    if (data_ != nullptr && !buffer_slot().keep(data_)) free_buffer(data_);
}

}  // namespace sw
