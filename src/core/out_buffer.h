// The output-buffer convention: a result buffer comes from the array
// allocator (nothrow, never throws out of an export), is zero-filled, is
// owned here until it is handed to the caller, and is released on every
// failure path. The caller frees it with ssl_free_buffer.
#pragma once

#include <cstddef>
#include <cstring>
#include <limits>
#include <new>

#include <openssl/crypto.h>

namespace sw {

class OutBuffer {
public:
    OutBuffer() = default;
    // wipe: clear the bytes before releasing on failure (plaintext results).
    explicit OutBuffer(bool wipe) : wipe_(wipe) {}
    ~OutBuffer() { reset(); }
    OutBuffer(const OutBuffer &) = delete;
    OutBuffer &operator=(const OutBuffer &) = delete;
    // Ownership moves; the source is left empty.
    OutBuffer(OutBuffer &&other) noexcept { take(other); }
    OutBuffer &operator=(OutBuffer &&other) noexcept {
        if (this != &other) {
            reset();
            take(other);
        }
        return *this;
    }

    // Allocates n bytes; zero_fill false where every byte the caller can see
    // is written anyway. False when n is negative or memory is short.
    bool allocate(long long n, bool zero_fill = true) {
        reset();
        if (n <= 0 || n > std::numeric_limits<int>::max()) return false;
        data_ = new (std::nothrow) unsigned char[static_cast<size_t>(n)];
        if (data_ == nullptr) return false;
        size_ = static_cast<size_t>(n);
        if (zero_fill) std::memset(data_, 0, size_);
        return true;
    }

    // Zeroes the bytes from `used` to the end: a buffer allocated without
    // zero-fill still shows the caller only zero bytes past its result.
    void zero_tail(size_t used) {
        if (used < size_) std::memset(data_ + used, 0, size_ - used);
    }

    unsigned char *data() { return data_; }
    size_t size() const { return size_; }

    // Hands the buffer to the caller: ownership passes through *out.
    template <typename T>
    void hand_out(T **out, int *out_len, int len) {
        *out = reinterpret_cast<T *>(data_);
        if (out_len != nullptr) *out_len = len;
        data_ = nullptr;
        size_ = 0;
    }

    void reset() {
        if (data_ != nullptr) {
            if (wipe_) OPENSSL_cleanse(data_, size_);
            delete[] data_;
        }
        data_ = nullptr;
        size_ = 0;
    }

private:
    void take(OutBuffer &other) {
        data_ = other.data_;
        size_ = other.size_;
        wipe_ = other.wipe_;
        other.data_ = nullptr;
        other.size_ = 0;
    }

    unsigned char *data_ = nullptr;
    size_t size_ = 0;
    bool wipe_ = false;
};

// Releases a buffer handed out by the library (what ssl_free_buffer does).
inline void free_out_buffer(void *buf) { delete[] static_cast<unsigned char *>(buf); }

// Capacity formulas are computed in 64 bits; a result beyond int is refused.
inline bool fits_int(long long n) { return n >= 0 && n <= std::numeric_limits<int>::max(); }

}  // namespace sw
