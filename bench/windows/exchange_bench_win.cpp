// ssl_tcp_send_msg under Windows (Wine) side by side with the minimal
// blocking Winsock client a user writes first (the library's socket options,
// framing by hand with OpenSSL's MD5, one packet out, one back), against a
// plain device server on 127.0.0.1:PORT (sealwire serve, started by
// tests/windows/run_windows_tests.py bench).
//
//   exchange_bench_win PORT [COUNT [ROUNDS [THREADS [MODE]]]]
//
// MODE is rounds, paired or all (the default: rounds, then paired).
//
// rounds: each round runs COUNT exchanges on each of THREADS threads of one
// kind, then of the next, the kinds in a new order each round: the library
// with its log on, the library started again under SEALWIRE_LOG=off, the
// Winsock client. Per round and as medians over the rounds: exchanges per
// second (all threads' exchanges over the wall time), the median and 99th
// percentile of one exchange in µs, and the library's rate and p99 over the
// client's. Kinds run seconds apart, so these ratios move with whatever else
// the machine does meanwhile.
//
// paired: every iteration makes one library exchange and one client
// exchange, each timed on its own, in turns of order (a thread's even
// iterations start with the library on even threads, with the client on odd
// ones), so that the machine's moods fall on both alike; the THREADS
// threads' times are pooled. Each round pairs the library with its log on
// ("lib") and, started again under SEALWIRE_LOG=off, with its log off
// ("lib_log_off"), each with the client, in a new order each round. Per
// round and as medians over the rounds:
//   rate    the client's total time over the library's: the library's
//           exchanges per second over the client's (above 1: it is faster);
//   median  the library's median exchange over the client's (below 1: faster);
//   p99     the same for the 99th percentiles;
// then each side's median and p99 in µs.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "sealwire.h"

namespace {

constexpr int kBody = 64, kHead = 32, kDigest = 32, kTimeoutMs = 5000;
constexpr uint32_t kMagic = 0x9EBAACE9u, kVersion = 0x01000000u;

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

// One thread's buffers, made once: the client allocates nothing per exchange.
struct Buffers {
    unsigned char body[kBody], packet[kHead + kBody + kDigest], reply[kBody + 64];
    explicit Buffers(int thread) {
        for (int i = 0; i < kBody; ++i) body[i] = static_cast<unsigned char>(i * 7 + thread);
    }
};

// The request packet as the library frames it: the head (magic, version,
// sequence, cmd 7, plain, the body's length), the body and the MD5 of the
// body in lower-case hex.
void frame(uint32_t seq, Buffers &b) {
    const uint32_t words[8] = {kMagic, kVersion, seq, 0, 7, 0, static_cast<uint32_t>(kBody), 0};
    for (int i = 0; i < 8; ++i) put_be32(b.packet + 4 * i, words[i]);
    std::memcpy(b.packet + kHead, b.body, kBody);
    unsigned char md[16];
    unsigned int n = 0;
    EVP_Digest(b.body, kBody, md, &n, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        b.packet[kHead + kBody + 2 * i] = static_cast<unsigned char>(hex[md[i] >> 4]);
        b.packet[kHead + kBody + 2 * i + 1] = static_cast<unsigned char>(hex[md[i] & 15]);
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

// Exchanges return 0, or what failed: the library's result, or the client's
// Winsock error (-1 for a reply that is not the echo).
int socket_exchange(int port, uint32_t seq, Buffers &b) {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return WSAGetLastError();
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
    frame(seq, b);
    auto send_some = [s](unsigned char *p, int n) {
        return ::send(s, reinterpret_cast<const char *>(p), n, 0);
    };
    auto recv_some = [s](unsigned char *p, int n) {
        return ::recv(s, reinterpret_cast<char *>(p), n, 0);
    };
    ok = ok && move_all(send_some, b.packet, kHead + kBody + kDigest) &&
         move_all(recv_some, b.reply, kHead) && get_be32(b.reply) == kMagic &&
         get_be32(b.reply + 24) == static_cast<uint32_t>(kBody) &&
         move_all(recv_some, b.reply + kHead, kBody + kDigest);
    const int err = ok ? 0 : WSAGetLastError() != 0 ? WSAGetLastError() : -1;
    closesocket(s);
    return err;
}

int lib_exchange(int port, uint32_t, Buffers &b) {
    ssl_msg req{7, b.body, kBody, 0};
    ssl_msg rsp{0, b.reply, kBody + 64, 0};
    const int r = ssl_tcp_send_msg("127.0.0.1", port, &req, &rsp, nullptr, false, 0, kTimeoutMs);
    return r != 0 ? r : rsp.buf_len == kBody ? 0 : -1;
}

// The same over TLS, against serve --tls: the cost of the DLL's handshake.
int lib_tls_exchange(int port, uint32_t, Buffers &b) {
    ssl_msg req{7, b.body, kBody, 0};
    ssl_msg rsp{0, b.reply, kBody + 64, 0};
    const int r = ssl_tcp_send_msg("127.0.0.1", port, &req, &rsp, nullptr, true, 0, kTimeoutMs);
    return r != 0 ? r : rsp.buf_len == kBody ? 0 : -1;
}

using Exchange = int (*)(int port, uint32_t seq, Buffers &b);

// The times of one kind's exchanges, in µs, sorted.
struct Times {
    std::vector<double> us;
    double total() const { return std::accumulate(us.begin(), us.end(), 0.0); }
    double quantile(double q) const {
        return us.empty() ? 0 : us[std::min(us.size() - 1, static_cast<size_t>(us.size() * q))];
    }
};

struct Run {
    std::vector<Times> kinds;  // one per exchange kind, all threads pooled
    double wall_us = 0;
    int failed_kind = -1, error = 0;  // the first failure seen, if any
};

// COUNT iterations on each of THREADS threads; each iteration makes one
// exchange of every kind, each timed on its own. With two kinds the first
// alternates: kind 0 first on even iterations of even threads and on odd
// iterations of odd ones.
Run run_threads(int port, int threads, int count, const std::vector<Exchange> &kinds) {
    const size_t n = kinds.size();
    std::vector<std::vector<Times>> mine(static_cast<size_t>(threads), std::vector<Times>(n));
    std::vector<std::pair<int, int>> failures(static_cast<size_t>(threads), {-1, 0});
    const double t0 = now_us();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            Buffers b(t);
            std::vector<Times> &times = mine[static_cast<size_t>(t)];
            for (Times &k : times) k.us.reserve(static_cast<size_t>(count));
            uint32_t seq = 0;
            for (int i = 0; i < count; ++i)
                for (size_t turn = 0; turn < n; ++turn) {
                    const size_t k = (turn + static_cast<size_t>(i + t)) % n;
                    const double a = now_us();
                    if (const int err = kinds[k](port, ++seq, b)) {
                        failures[static_cast<size_t>(t)] = {static_cast<int>(k), err};
                        return;
                    }
                    times[k].us.push_back(now_us() - a);
                }
        });
    for (std::thread &w : workers) w.join();
    Run run;
    run.wall_us = now_us() - t0;
    run.kinds.resize(n);
    for (size_t k = 0; k < n; ++k) {
        std::vector<double> &all = run.kinds[k].us;
        for (const auto &m : mine) all.insert(all.end(), m[k].us.begin(), m[k].us.end());
        std::sort(all.begin(), all.end());
    }
    for (const auto &f : failures)
        if (f.first >= 0 && run.failed_kind < 0) std::tie(run.failed_kind, run.error) = f;
    return run;
}

void restart_library(const wchar_t *log_level) {
    ssl_uninit();
    SetEnvironmentVariableW(L"SEALWIRE_LOG", log_level);
    ssl_init();
}

// Runs with the library's log off when asked, and turns it on again after.
Run run_kind(bool log_off, int port, int threads, int count, const std::vector<Exchange> &kinds) {
    if (log_off) restart_library(L"off");
    Run run = run_threads(port, threads, count, kinds);
    if (log_off) restart_library(nullptr);
    return run;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A new order of `order` for each round, the same sequence every run.
void shuffle(std::vector<int> &order, unsigned &seed) {
    for (size_t i = order.size() - 1; i > 0; --i) {
        seed = seed * 1103515245u + 12345u;
        std::swap(order[i], order[(seed >> 8) % (i + 1)]);
    }
}

bool measure_rounds(int port, int count, int rounds, int threads) {
    const char *const names[] = {"lib", "lib_log_off", "socket"};
    std::vector<double> rate[3], med[3], p99[3];
    std::vector<int> order = {0, 1, 2};
    unsigned seed = 12345;
    for (int r = 0; r < rounds; ++r) {
        shuffle(order, seed);
        for (int k : order) {
            const Run run = run_kind(k == 1, port, threads, count,
                                     {k == 2 ? socket_exchange : lib_exchange});
            if (run.failed_kind >= 0) {
                std::fprintf(stderr, "round %d: %s exchange failed: %d\n", r + 1, names[k],
                             run.error);
                return false;
            }
            const Times &t = run.kinds[0];
            rate[k].push_back(static_cast<double>(t.us.size()) / run.wall_us * 1e6);
            med[k].push_back(t.quantile(0.5));
            p99[k].push_back(t.quantile(0.99));
            std::printf("round %d %-12s %8.0f exchanges/s  median %7.1f us  p99 %7.1f us\n", r + 1,
                        names[k], rate[k].back(), med[k].back(), p99[k].back());
        }
    }
    std::printf("rounds: threads %d, %d exchanges each, %d rounds (medians):\n", threads, count,
                rounds);
    for (int k = 0; k < 3; ++k)
        std::printf("  %-12s %8.0f exchanges/s  median %7.1f us  p99 %7.1f us\n", names[k],
                    median(rate[k]), median(med[k]), median(p99[k]));
    for (int k = 0; k < 2; ++k)
        std::printf("  %s / socket: rate %.2f, p99 %.2f\n", names[k], median(rate[k]) / median(rate[2]),
                    median(p99[k]) / median(p99[2]));
    return true;
}

bool measure_tls(int port, int count, int rounds, int threads) {
    std::vector<double> rate, med, p99;
    for (int r = 0; r < rounds; ++r) {
        const Run run = run_kind(false, port, threads, count, {lib_tls_exchange});
        if (run.failed_kind >= 0) {
            std::fprintf(stderr, "tls round %d: exchange failed: %d\n", r + 1, run.error);
            return false;
        }
        const Times &t = run.kinds[0];
        rate.push_back(static_cast<double>(t.us.size()) / run.wall_us * 1e6);
        med.push_back(t.quantile(0.5));
        p99.push_back(t.quantile(0.99));
        std::printf("tls round %d %8.0f exchanges/s  median %7.1f us  p99 %7.1f us\n", r + 1,
                    rate.back(), med.back(), p99.back());
    }
    std::printf("tls: threads %d, %d exchanges each, %d rounds (medians):\n"
                "  lib_tls      %8.0f exchanges/s  median %7.1f us  p99 %7.1f us\n",
                threads, count, rounds, median(rate), median(med), median(p99));
    return true;
}

bool measure_paired(int port, int count, int rounds, int threads) {
    const char *const names[] = {"lib", "lib_log_off"};
    // Per pairing: rate, median and p99 ratio, then the library's and the
    // client's median and p99.
    enum { kRate, kMedian, kP99, kLibMed, kLibP99, kSockMed, kSockP99, kFigures };
    std::vector<double> fig[2][kFigures];
    auto print = [](const char *head, const char *name, const double *f) {
        std::printf("%s %-12s rate %.3f  median %.3f  p99 %.3f   lib %7.1f / %7.1f us   "
                    "socket %7.1f / %7.1f us (median / p99)\n",
                    head, name, f[kRate], f[kMedian], f[kP99], f[kLibMed], f[kLibP99], f[kSockMed],
                    f[kSockP99]);
    };
    std::vector<int> order = {0, 1};
    unsigned seed = 54321;
    for (int r = 0; r < rounds; ++r) {
        shuffle(order, seed);
        for (int k : order) {
            const Run run = run_kind(k == 1, port, threads, count, {lib_exchange, socket_exchange});
            if (run.failed_kind >= 0) {
                std::fprintf(stderr, "paired round %d: %s exchange failed: %d\n", r + 1,
                             run.failed_kind == 0 ? names[k] : "socket", run.error);
                return false;
            }
            const Times &lib = run.kinds[0], &sock = run.kinds[1];
            double f[kFigures];
            f[kLibMed] = lib.quantile(0.5);
            f[kLibP99] = lib.quantile(0.99);
            f[kSockMed] = sock.quantile(0.5);
            f[kSockP99] = sock.quantile(0.99);
            f[kRate] = sock.total() / lib.total();
            f[kMedian] = f[kLibMed] / f[kSockMed];
            f[kP99] = f[kLibP99] / f[kSockP99];
            for (int i = 0; i < kFigures; ++i) fig[k][i].push_back(f[i]);
            char head[32];
            std::snprintf(head, sizeof head, "paired round %d", r + 1);
            print(head, names[k], f);
        }
    }
    std::printf("paired: threads %d, %d pairs each, %d rounds (medians):\n", threads, count, rounds);
    for (int k = 0; k < 2; ++k) {
        double f[kFigures];
        for (int i = 0; i < kFigures; ++i) f[i] = median(fig[k][i]);
        print(" ", names[k], f);
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: exchange_bench_win PORT [COUNT [ROUNDS [THREADS [rounds|paired|all|tls]]]]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int count = argc > 2 ? std::atoi(argv[2]) : 2000;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    const int threads = argc > 4 ? std::atoi(argv[4]) : 1;
    const std::string mode = argc > 5 ? argv[5] : "all";
    if (port <= 0 || count <= 0 || rounds <= 0 || threads <= 0 || threads > 64 ||
        (mode != "rounds" && mode != "paired" && mode != "all" && mode != "tls"))
        return 2;
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
    ssl_init();
    bool ok = true;
    if (mode == "tls") ok = measure_tls(port, count, rounds, threads);
    if (mode != "paired" && mode != "tls") ok = measure_rounds(port, count, rounds, threads);
    if (ok && mode != "rounds" && mode != "tls") ok = measure_paired(port, count, rounds, threads);
    ssl_uninit();
    WSACleanup();
    return ok ? 0 : 1;
}
