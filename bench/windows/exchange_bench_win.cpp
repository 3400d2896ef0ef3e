// ssl_tcp_send_msg under Windows (Wine) side by side with the minimal
// blocking Winsock client a user writes first (the library's socket options,
// framing by hand with OpenSSL's MD5, one packet out, one back), against a
// plain device server on 127.0.0.1:PORT (sealwire serve, started by
// tests/windows/run_windows_tests.py bench).
//
//   exchange_bench_win PORT [COUNT [ROUNDS [THREADS]]]
//
// Each round runs COUNT exchanges on each of THREADS threads of every kind,
// the kinds in a new order each round: the library with its log on, the
// library started again under SEALWIRE_LOG=off, the Winsock client. Prints
// every round and the medians: exchanges per second, the median and 99th
// percentile of one exchange, and the library's ratios to the client.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "sealwire.h"

namespace {

constexpr int kBody = 64, kHead = 32, kDigest = 32, kTimeoutMs = 5000;
constexpr uint32_t kMagic = 0x9EBAACE9u;

double now_us() {
    static const double per_us = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart) / 1e6;
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) / per_us;
}

void put_be32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

uint32_t get_be32(const unsigned char *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The request packet: the head (magic, version 1, sequence, cmd 7, plain,
// the body's length), the body and the MD5 of the body in lower-case hex.
void frame(uint32_t seq, const unsigned char *body, unsigned char *out) {
    const uint32_t words[8] = {kMagic, 1, seq, 0, 7, 0, static_cast<uint32_t>(kBody), 0};
    for (int i = 0; i < 8; ++i) put_be32(out + 4 * i, words[i]);
    std::memcpy(out + kHead, body, kBody);
    unsigned char md[16];
    unsigned int n = 0;
    EVP_Digest(body, kBody, md, &n, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        out[kHead + kBody + 2 * i] = static_cast<unsigned char>(hex[md[i] >> 4]);
        out[kHead + kBody + 2 * i + 1] = static_cast<unsigned char>(hex[md[i] & 15]);
    }
}

template <typename F>
bool move_all(F f, unsigned char *p, int n) {
    while (n > 0) {
        const int r = f(p, n);
        if (r <= 0) return false;
        p += r;
        n -= r;
    }
    return true;
}

bool socket_exchange(int port, uint32_t seq, const unsigned char *body, unsigned char *packet,
                     unsigned char *reply) {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return false;
    int buf = 262144, one = 1;
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char *>(&buf), sizeof buf);
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&buf), sizeof buf);
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one);
    linger lg{1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&lg), sizeof lg);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    frame(seq, body, packet);
    auto send_some = [s](unsigned char *p, int n) {
        return ::send(s, reinterpret_cast<const char *>(p), n, 0);
    };
    auto recv_some = [s](unsigned char *p, int n) {
        return ::recv(s, reinterpret_cast<char *>(p), n, 0);
    };
    ok = ok && move_all(send_some, packet, kHead + kBody + kDigest) &&
         move_all(recv_some, reply, kHead) && get_be32(reply) == kMagic &&
         get_be32(reply + 24) == static_cast<uint32_t>(kBody) &&
         move_all(recv_some, reply + kHead, kBody + kDigest);
    closesocket(s);
    return ok;
}

bool lib_exchange(int port, unsigned char *body, unsigned char *reply) {
    ssl_msg req{7, body, kBody, 0};
    ssl_msg rsp{0, reply, kBody + 64, 0};
    return ssl_tcp_send_msg("127.0.0.1", port, &req, &rsp, nullptr, false, 0, kTimeoutMs) == 0 &&
           rsp.buf_len == kBody;
}

struct Figures {
    double rate = 0, median_us = 0, p99_us = 0;
    bool ok = false;
};

// COUNT exchanges on each of THREADS threads; the wall time of all of them
// gives the rate, each exchange's own time the quantiles.
template <typename Exchange>
Figures measure(int threads, int count, Exchange exchange) {
    std::vector<std::vector<double>> times(static_cast<size_t>(threads));
    std::atomic<int> failed{0};
    const double t0 = now_us();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            unsigned char body[kBody], packet[kHead + kBody + kDigest], reply[kBody + 64];
            for (int i = 0; i < kBody; ++i) body[i] = static_cast<unsigned char>(i * 7 + t);
            std::vector<double> &mine = times[static_cast<size_t>(t)];
            mine.reserve(static_cast<size_t>(count));
            for (int i = 0; i < count; ++i) {
                const double a = now_us();
                if (!exchange(static_cast<uint32_t>(i + 1), body, packet, reply)) {
                    ++failed;
                    return;
                }
                mine.push_back(now_us() - a);
            }
        });
    for (std::thread &w : workers) w.join();
    const double wall = now_us() - t0;
    Figures f;
    std::vector<double> all;
    for (const auto &v : times) all.insert(all.end(), v.begin(), v.end());
    if (failed != 0 || all.empty()) return f;
    std::sort(all.begin(), all.end());
    f.ok = true;
    f.rate = static_cast<double>(all.size()) / wall * 1e6;
    f.median_us = all[all.size() / 2];
    f.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    return f;
}

void restart_library(const wchar_t *log_level) {
    ssl_uninit();
    SetEnvironmentVariableW(L"SEALWIRE_LOG", log_level);
    ssl_init();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: exchange_bench_win PORT [COUNT [ROUNDS [THREADS]]]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int count = argc > 2 ? std::atoi(argv[2]) : 2000;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    const int threads = argc > 4 ? std::atoi(argv[4]) : 1;
    if (port <= 0 || count <= 0 || rounds <= 0 || threads <= 0 || threads > 64) return 2;
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
    ssl_init();

    const char *const names[] = {"lib", "lib_log_off", "socket"};
    std::vector<double> rate[3], med[3], p99[3];
    std::vector<int> order = {0, 1, 2};
    unsigned seed = 12345;
    for (int r = 0; r < rounds; ++r) {
        for (int i = 2; i > 0; --i) std::swap(order[static_cast<size_t>(i)], order[(seed = seed * 1103515245u + 12345u) % (i + 1)]);
        for (int k : order) {
            if (k == 1) restart_library(L"off");
            Figures f;
            if (k == 2)
                f = measure(threads, count, [port](uint32_t seq, unsigned char *b, unsigned char *p,
                                                   unsigned char *rep) {
                    return socket_exchange(port, seq, b, p, rep);
                });
            else
                f = measure(threads, count, [port](uint32_t, unsigned char *b, unsigned char *,
                                                   unsigned char *rep) {
                    return lib_exchange(port, b, rep);
                });
            if (k == 1) restart_library(nullptr);
            if (!f.ok) {
                std::fprintf(stderr, "round %d: %s exchange failed\n", r + 1, names[k]);
                return 1;
            }
            rate[k].push_back(f.rate);
            med[k].push_back(f.median_us);
            p99[k].push_back(f.p99_us);
            std::printf("round %d %-12s %8.0f exchanges/s  median %7.1f us  p99 %7.1f us\n", r + 1,
                        names[k], f.rate, f.median_us, f.p99_us);
        }
    }
    std::printf("threads %d, %d exchanges each, %d rounds (medians):\n", threads, count, rounds);
    for (int k = 0; k < 3; ++k)
        std::printf("  %-12s %8.0f exchanges/s  median %7.1f us  p99 %7.1f us\n", names[k],
                    median(rate[k]), median(med[k]), median(p99[k]));
    for (int k = 0; k < 2; ++k)
        std::printf("  %s / socket: rate %.2f, p99 %.2f\n", names[k], median(rate[k]) / median(rate[2]),
                    median(p99[k]) / median(p99[2]));
    ssl_uninit();
    WSACleanup();
    return 0;
}
