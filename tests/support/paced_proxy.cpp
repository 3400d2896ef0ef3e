#include "paced_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "loopback.h"

namespace testsupport {
namespace {

int connect_loopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

PacedProxy::PacedProxy(int upstream_port, Pace to_server, Pace to_client, int recv_buf)
    : upstream_(upstream_port), to_server_(to_server), to_client_(to_client) {
    listen_fd_ = listen_loopback(&port_, 128, recv_buf);
    if (listen_fd_ >= 0) acceptor_ = std::thread([this] { accept_loop(); });
}

PacedProxy::~PacedProxy() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto &t : pumps_) t.join();
}

void PacedProxy::accept_loop() {
    while (!stopping_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const int one = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const int server = connect_loopback(upstream_);
        if (server < 0) {
            close(client);
            continue;
        }
        // Each direction owns the socket it reads; both are closed when the
        // pair is done (dup keeps them apart).
        const int client2 = dup(client), server2 = dup(server);
        std::lock_guard<std::mutex> lock(mutex_);
        pumps_.emplace_back([this, client, server2] { pump(client, server2, to_server_); });
        pumps_.emplace_back([this, server, client2] { pump(server, client2, to_client_); });
    }
}

void PacedProxy::pump(int from, int to, Pace pace) {
    std::vector<unsigned char> buf(pace.chunk > 0 ? static_cast<size_t>(pace.chunk) : 65536);
    bool open = true;
    while (open && !stopping_) {
        pollfd p{from, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = recv(from, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        for (ssize_t done = 0; done < n && !stopping_;) {
            pollfd w{to, POLLOUT, 0};
            if (poll(&w, 1, 50) <= 0) continue;
            const ssize_t m = send(to, buf.data() + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
            if (m <= 0) {
                open = false;
                break;
            }
            done += m;
        }
        if (pace.gap_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pace.gap_ms));
    }
    shutdown(to, SHUT_WR);
    close(from);
    close(to);
}

}  // namespace testsupport
