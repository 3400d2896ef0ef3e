// TCP sockets on 127.0.0.1 with a port the system picks and reads back.
#pragma once

namespace testsupport {

// A listening socket (close-on-exec); -1 on failure. recv_buf > 0 sets its
// receive buffer, which accepted sockets inherit.
int listen_loopback(int *port, int backlog = 128, int recv_buf = 0);
// The same on ::1, the IPv6 loopback address.
int listen_loopback6(int *port, int backlog = 128, int recv_buf = 0);

// A 127.0.0.1 port that is bound and not listening: connecting to it is
// refused, and no one else gets the port while the object lives.
class BoundPort {
public:
    BoundPort();
    ~BoundPort();
    BoundPort(const BoundPort &) = delete;
    BoundPort &operator=(const BoundPort &) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace testsupport
