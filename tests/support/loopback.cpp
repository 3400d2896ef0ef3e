/*
 * Binds TCP sockets to a loopback address on port 0, so the kernel picks a free port, then reads
 * that port back. One helper serves both address families and treats the backlog as a switch
 * between listening and merely bound. The caller must close a descriptor it is given, while the
 * port-holding object closes its own.
 */
#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

// A socket bound to 127.0.0.1 (or ::1) port 0, listening when backlog > 0.
int bind_loopback(int *port, int backlog, int recv_buf, bool ipv6 = false) {
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (recv_buf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recv_buf, sizeof recv_buf);
    sockaddr_storage ss{};
    socklen_t sl;
    if (ipv6) {
        auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_addr = in6addr_loopback;
        sl = sizeof *sin6;
    } else {
        auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sl = sizeof *sin;
    }
    // sl goes in as the address size, and getsockname overwrites ss, so the port read below is the
    // assigned one instead of 0. On failure *port keeps its old value.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&ss), sl) != 0 ||
        (backlog > 0 && ::listen(fd, backlog) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &sl) != 0) {
        ::close(fd);
        return -1;
    }
    // The port sits at the same place in both socket addresses.
    *port = ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    return fd;
}

}  // namespace

int listen_loopback(int *port, int backlog, int recv_buf) {
    // The helper skips listen for a backlog of 0, so 0 or less is raised to 1 here.
    return bind_loopback(port, backlog > 0 ? backlog : 1, recv_buf);
}

int listen_loopback6(int *port, int backlog, int recv_buf) {
    return bind_loopback(port, backlog > 0 ? backlog : 1, recv_buf, true);
}

BoundPort::BoundPort() {
    fd_ = bind_loopback(&port_, 0, 0);
    if (fd_ < 0) throw std::runtime_error("bind failed");
}

BoundPort::~BoundPort() { ::close(fd_); }

}  // namespace testsupport
