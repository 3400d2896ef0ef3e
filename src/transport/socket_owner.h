// The owner of a socket the library opened itself: closed once, when the
// owner is reset or goes out of scope, on every path.
#pragma once

#include "zrt/zrt.h"

namespace sw {

class SocketOwner {
public:
    SocketOwner() = default;
    explicit SocketOwner(int sock) : sock_(sock < 0 ? -1 : sock) {}
    ~SocketOwner() { reset(); }
    SocketOwner(SocketOwner &&other) noexcept : sock_(other.release()) {}
    SocketOwner &operator=(SocketOwner &&other) noexcept {
        if (this != &other) {
            reset();
            sock_ = other.release();
        }
        return *this;
    }
    SocketOwner(const SocketOwner &) = delete;
    SocketOwner &operator=(const SocketOwner &) = delete;

    // The socket, -1 when there is none.
    int get() const { return sock_; }
    void reset() {
        if (sock_ >= 0) ZRT_CloseSocket(sock_);
        sock_ = -1;
    }

private:
    int release() {
        const int sock = sock_;
        sock_ = -1;
        return sock;
    }

    int sock_ = -1;
};

}  // namespace sw
