/*
 * Drives a server under test from the client side and watches it from outside. Requests go through
 * the library and their replies are compared with what was sent; bare TCP connections are opened
 * from a chosen local address and probed for closing. The accept queue, memory and descriptors are
 * read from Linux's /proc, so the server needs no cooperation. The first call of test_cert()
 * changes this process's environment, so make it before starting threads that read the
 * environment.
 */
#include "serve_clients.h"

#include "test_cert.h"
#include "test_support.h"

#include <sealwire.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace servetest {

namespace {
const char kKey[] = "hold-test-key!!!";
}

const char *body_key() { return kKey; }

// The same pair always gives the same bytes, never empty: who 2, n 3 gives "w2n3:" and (262 + 51)
// % 700 + 1 = 314 pattern bytes with seed 2003. Keep both numbers non-negative, or the remainder
// could turn into a huge size.
std::string body_for(int who, int n) {
    std::string b = "w" + std::to_string(who) + "n" + std::to_string(n) + ":";
    return b + testsupport::pattern_bytes(static_cast<size_t>((who * 131 + n * 17) % 700 + 1),
                                          static_cast<unsigned>(who * 1000 + n));
}

// Expects an echo of the body. *ms is set on failure too, *why only on failure.
bool checked_exchange(int port, bool tls, bool aes, const std::string &body, int timeout_ms,
                      double *ms, std::string *why) {
    std::string req_body = body;
    std::vector<unsigned char> room(body.size() + 64);
    const uint32_t cmd = static_cast<uint32_t>(body.size()) * 7 + 3;
    ssl_msg req{cmd, reinterpret_cast<unsigned char *>(&req_body[0]),
                static_cast<int32_t>(req_body.size()), 0};
    // extra starts at 99, so the test for 0 below passes only if the call really filled it in.
    ssl_msg rsp{0, room.data(), static_cast<int32_t>(room.size()), 99};
    const auto t0 = std::chrono::steady_clock::now();
    const int r = ssl_tcp_send_msg("127.0.0.1", port, &req, &rsp, kKey, tls,
                                   aes ? SSL_BODY_AES : SSL_BODY_PLAIN, timeout_ms);
    *ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (r != SSL_TCP_OK) {
        *why = "result " + std::to_string(r);
        return false;
    }
    if (rsp.buf_len != static_cast<int32_t>(body.size()) ||
        std::memcmp(room.data(), body.data(), body.size()) != 0 || rsp.extra != 0) {
        *why = "reply of " + std::to_string(rsp.buf_len) + " bytes, extra " +
               std::to_string(rsp.extra) + " differs from the request";
        return false;
    }
    return true;
}

// The caller owns the returned descriptor; -1 means failure.
int connect_from(const std::string &from, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Binding must come before connecting, which would otherwise pick the source address itself.
    // The source port stays 0, so the kernel chooses a free one.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr *>(&dst), sizeof dst) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True once the queue is empty, which is also the count for a port without a listener. The queue
// is read at least once, even with wait_ms 0.
bool wait_until_accepted(int port, int wait_ms) {
    // A listening socket's rx_queue in /proc/net/tcp is the number of
    // connections waiting to be accepted.
    auto queued = [port] {
        long total = 0;
        for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
            std::ifstream in(table);
            std::string line;
            std::getline(in, line);  // the heading
            while (std::getline(in, line)) {
                char local[80] = {0}, remote[80] = {0};
                unsigned state = 0;
                unsigned long tx = 0, rx = 0;
                if (std::sscanf(line.c_str(), " %*d: %79s %79s %x %lx:%lx", local, remote, &state,
                                &tx, &rx) != 5)
                    continue;
                const char *colon = std::strrchr(local, ':');
                // State 0x0A is LISTEN. Ports are in hexadecimal: a local address ending in
                // ":1F90" is port 8080.
                if (state == 0x0A && colon != nullptr &&
                    std::strtol(colon + 1, nullptr, 16) == port)
                    total += static_cast<long>(rx);
            }
        }
        return total;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    // The count also bounds the wait: 100000 sleeps of 2 ms are at least 200 s, whatever wait_ms
    // says.
    for (int i = 0; i < 100000; ++i) {
        if (queued() == 0) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// False when nothing happens within wait_ms. POLLRDHUP reports the peer's close even while unread
// data is queued.
bool closed_by_server(int fd, int wait_ms) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return false;
    if (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) return true;
    char c;
    // Peeking leaves the byte in place for a later read.
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n <= 0;  // the server never sends these clients anything else
}

// Raises only the soft limit and never lowers it; fails if n is above the hard limit.
bool raise_descriptor_limit(long n) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
    if (lim.rlim_cur >= static_cast<rlim_t>(n)) return true;
    if (lim.rlim_max < static_cast<rlim_t>(n)) return false;
    lim.rlim_cur = static_cast<rlim_t>(n);
    return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

const TestCert &test_cert() {
    static testsupport::TempDir dir;
    // Made once per process; a failure is kept as well, as a default TestCert, and not retried.
    static TestCert made = [] {
        TestCert c;
        c.cert = dir.file("server-cert.pem");
        c.key = dir.file("server-key.pem");
        if (!testsupport::make_test_certificate(c.cert, c.key)) return TestCert{};
        // The one trusted root: the client need not read the system store.
        ::setenv("SSL_CERT_FILE", c.cert.c_str(), 1);
        ::setenv("SSL_CERT_DIR", dir.path().c_str(), 1);
        return c;
    }();
    return made;
}

// The number follows the six characters of "VmRSS:"; -1 if the process is gone or has no such
// line.
long resident_kib(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

int descriptor_count(int pid) {
    DIR *d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    int n = 0;
    // Skips "." and "..". For the calling process itself the count includes the descriptor opendir
    // holds.
    while (dirent *e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

int count_of(const std::string &text, const std::string &part) {
    int n = 0;
    // Stepping by one counts overlapping matches: "aa" occurs twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace servetest
