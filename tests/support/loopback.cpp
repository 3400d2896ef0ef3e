#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

// A socket bound to 127.0.0.1 port 0, listening when backlog > 0.
int bind_loopback(int *port, int backlog, int recv_buf) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (recv_buf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recv_buf, sizeof recv_buf);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t sl = sizeof sin;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 ||
        (backlog > 0 && ::listen(fd, backlog) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &sl) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(sin.sin_port);
    return fd;
}

}  // namespace

int listen_loopback(int *port, int backlog, int recv_buf) {
    return bind_loopback(port, backlog > 0 ? backlog : 1, recv_buf);
}

BoundPort::BoundPort() {
    fd_ = bind_loopback(&port_, 0, 0);
    if (fd_ < 0) throw std::runtime_error("bind failed");
}

BoundPort::~BoundPort() { ::close(fd_); }

}  // namespace testsupport
