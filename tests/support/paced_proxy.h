// A TCP relay on 127.0.0.1 in front of another port that moves each
// direction at a pace of its own: a link or a device that is slow, or
// trickles, whatever runs behind it (plain or TLS, whose bytes it passes on
// untouched).
#pragma once

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

namespace testsupport {

class PacedProxy {
public:
    // chunk bytes, then a pause of gap_ms; chunk 0: as fast as they come.
    struct Pace {
        int chunk = 0;
        int gap_ms = 0;
    };
    // recv_buf > 0: the receive buffer of the sockets it accepts (a device
    // with a small one).
    PacedProxy(int upstream_port, Pace to_server, Pace to_client, int recv_buf = 0);
    ~PacedProxy();
    PacedProxy(const PacedProxy &) = delete;
    PacedProxy &operator=(const PacedProxy &) = delete;
    int port() const { return port_; }

private:
    void accept_loop();
    void pump(int from, int to, Pace pace);

    const int upstream_;
    const Pace to_server_, to_client_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::list<std::thread> pumps_;
};

}  // namespace testsupport
