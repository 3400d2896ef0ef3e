// ssl_tcp_send_msg side by side with the minimal clients a user would write,
// all against one loopback echo device server per kind: plain TCP against a
// plain socket client, TLS against an OpenSSL client that makes a new
// context per connection. Counters: exchanges per second (items_per_second)
// and the median and 99th-percentile latency of one exchange (median_us,
// p99_us).
//
// `exchange_bench --syscalls lib|socket PORT COUNT [THREADS]` runs no
// benchmark: it makes COUNT plain exchanges of one kind with a device server
// on PORT, one after the other on each of THREADS threads (default 1), for
// scripts/exchange-syscalls to count the system calls of under strace and
// for perf to weigh the client's own CPU time.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "bench_support.h"
#include "echo_server.h"
#include "sealwire.h"

namespace {

constexpr int kTimeoutMs = 5000;
const char kIp[] = "127.0.0.1";

struct Servers {
    std::unique_ptr<bench::EchoServer> plain, tls, tls_refusing, p256, p256_refusing, tls_checked;
};
Servers &servers() {
    static Servers s;
    return s;
}

// Buffers of one client thread, made once: the clients below allocate
// nothing per exchange, so they are the leanest baseline.
struct Buffers {
    std::vector<unsigned char> body, packet, reply;
    explicit Buffers(int64_t n)
        : body(bench::pattern(static_cast<size_t>(n))),
          packet(static_cast<size_t>(n) + 64),
          reply(static_cast<size_t>(n) + 64) {}
};

int64_t body_size(const benchmark::State &s) { return s.range(0); }

// One exchange through the library; false when it failed.
bool lib_exchange(Buffers &b, int port, bool use_ssl, int *result) {
    ssl_msg req{7, b.body.data(), static_cast<int32_t>(b.body.size()), 0};
    ssl_msg rsp{0, b.reply.data(), static_cast<int32_t>(b.reply.size()), 0};
    *result = ssl_tcp_send_msg(kIp, port, &req, &rsp, nullptr, use_ssl, 0, kTimeoutMs);
    return *result == 0 && rsp.buf_len == req.buf_len;
}

void run_lib(benchmark::State &state, int port, bool use_ssl) {
    Buffers b(body_size(state));
    bench::Latencies lat;
    for (auto _ : state) {
        int r = 0;
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = lib_exchange(b, port, use_ssl, &r);
        lat.add(std::chrono::steady_clock::now() - t0);
        if (!ok) {
            state.SkipWithError(("ssl_tcp_send_msg: " + std::to_string(r)).c_str());
            break;
        }
    }
    bench::report_exchanges(state, lat);
}

// How the socket client bounds its waits: not at all (the minimal client),
// or as the library must, its connect by a send time-out and its reads by a
// receive time-out (one system call each).
enum class Waits { unbounded, bounded };

// The socket options the library sets, then a blocking connect.
int open_socket(int port, Waits waits = Waits::unbounded) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    int buf = 262144, one = 1;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    if (waits == Waits::bounded) {
        const timeval connect_bound{kTimeoutMs / 1000, 0}, read_bound{0, 50000};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &connect_bound, sizeof connect_bound);
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &read_bound, sizeof read_bound);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, kIp, &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Moves exactly n bytes with f (a send or a receive); false on failure or close.
template <typename F>
bool move_all(F f, unsigned char *p, size_t n) {
    while (n > 0) {
        const long r = f(p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// connect, write the packet, read the reply's head and then the rest, close.
template <typename Send, typename Recv>
bool framed_exchange(Buffers &b, uint32_t seq, Send send, Recv recv) {
    const int n = static_cast<int>(b.body.size());
    bench::frame_packet(7, seq, false, b.body.data(), n, b.packet.data());
    if (!move_all(send, b.packet.data(), b.packet.size())) return false;
    if (!move_all(recv, b.reply.data(), bench::kHead)) return false;
    const uint32_t len = bench::read_be32(b.reply.data() + 24);
    if (bench::read_be32(b.reply.data()) != bench::kMagic || len + 64u > b.reply.size())
        return false;
    return move_all(recv, b.reply.data() + bench::kHead, len + 32u) &&
           static_cast<int>(len) == n;
}

// One exchange of the minimal blocking socket client.
bool socket_exchange(Buffers &b, uint32_t seq, int port, Waits waits = Waits::unbounded) {
    const int fd = open_socket(port, waits);
    const bool ok = fd >= 0 &&
                    framed_exchange(
                        b, seq,
                        [fd](unsigned char *p, size_t n) { return ::send(fd, p, n, MSG_NOSIGNAL); },
                        [fd](unsigned char *p, size_t n) { return ::recv(fd, p, n, 0); });
    if (fd >= 0) ::close(fd);
    return ok;
}

void run_socket(benchmark::State &state, int port) {
    Buffers b(body_size(state));
    bench::Latencies lat;
    uint32_t seq = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = socket_exchange(b, ++seq, port);
        lat.add(std::chrono::steady_clock::now() - t0);
        if (!ok) {
            state.SkipWithError("socket exchange failed");
            break;
        }
    }
    bench::report_exchanges(state, lat);
}

// The library and a socket client measured in the same moments: every
// iteration makes one exchange of each, in turns of order, so that whatever
// else the machine does falls on both alike (separate rows of each, seconds
// apart, differ by more than the two do). With several threads the
// exchanges of both kinds run side by side and the threads' latencies are
// pooled. Counters: rate_ratio, the library's exchanges per second over the
// client's (their total times, inverted: above 1 the library is faster);
// median_ratio and p99_ratio, the library's latency over the client's (at or
// below 1 it is no slower); each side's median and p99 in µs.
// Seconds per repetition of the interleaved rows, whatever the command line
// says: the differences they show are a per cent or less, and a few
// thousand pairs per repetition make the spread smaller than that.
constexpr double kPairedSeconds = 1.0;

struct PairedPool {
    std::mutex mutex;
    std::condition_variable added;
    bench::Latencies lib, socket;
    int threads_added = 0;
};

void run_paired(benchmark::State &state, int port, Waits waits) {
    static PairedPool pool;
    if (state.thread_index() == 0) {
        // The previous run's threads have all added theirs: its first waited.
        std::lock_guard<std::mutex> lock(pool.mutex);
        pool.lib.clear();
        pool.socket.clear();
        pool.threads_added = 0;
    }
    Buffers b(body_size(state));
    bench::Latencies lib, socket;
    uint32_t seq = 0;
    bool lib_first = state.thread_index() % 2 == 0;
    for (auto _ : state) {
        bool ok = true;
        int r = 0;
        for (int turn = 0; turn < 2 && ok; ++turn) {
            const bool as_lib = (turn == 0) == lib_first;
            const auto t0 = std::chrono::steady_clock::now();
            ok = as_lib ? lib_exchange(b, port, false, &r) : socket_exchange(b, ++seq, port, waits);
            (as_lib ? lib : socket).add(std::chrono::steady_clock::now() - t0);
        }
        lib_first = !lib_first;
        if (!ok) {
            state.SkipWithError(r != 0 ? "ssl_tcp_send_msg failed" : "socket exchange failed");
            break;
        }
    }
    state.SetItemsProcessed(2 * static_cast<int64_t>(state.iterations()));
    std::unique_lock<std::mutex> lock(pool.mutex);
    pool.lib.append(lib);
    pool.socket.append(socket);
    ++pool.threads_added;
    pool.added.notify_all();
    if (state.thread_index() != 0) return;
    // Every thread has left the loop (the benchmark's own barrier), so the
    // rest add theirs at once; the bound only keeps a fault from hanging.
    pool.added.wait_for(lock, std::chrono::seconds(30),
                        [&] { return pool.threads_added == state.threads(); });
    // Set by one thread only, so the run's figure is that thread's.
    const double lib_total = pool.lib.total(), socket_total = pool.socket.total();
    const double lib_med = pool.lib.median(), socket_med = pool.socket.median();
    const double lib_p99 = pool.lib.quantile(0.99), socket_p99 = pool.socket.quantile(0.99);
    state.counters["rate_ratio"] = lib_total > 0 ? socket_total / lib_total : 0;
    state.counters["median_ratio"] = socket_med > 0 ? lib_med / socket_med : 0;
    state.counters["p99_ratio"] = socket_p99 > 0 ? lib_p99 / socket_p99 : 0;
    state.counters["lib_median_us"] = lib_med;
    state.counters["socket_median_us"] = socket_med;
    state.counters["lib_p99_us"] = lib_p99;
    state.counters["socket_p99_us"] = socket_p99;
}

void run_openssl(benchmark::State &state, int port) {
    Buffers b(body_size(state));
    bench::Latencies lat;
    uint32_t seq = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        bool ok = false;
        SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
        SSL *ssl = ctx != nullptr ? SSL_new(ctx) : nullptr;
        const int fd = ssl != nullptr ? open_socket(port) : -1;
        if (fd >= 0 && SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1) {
            ok = framed_exchange(
                b, ++seq,
                [ssl](unsigned char *p, size_t n) { return long{SSL_write(ssl, p, static_cast<int>(n))}; },
                [ssl](unsigned char *p, size_t n) { return long{SSL_read(ssl, p, static_cast<int>(n))}; });
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        if (fd >= 0) ::close(fd);
        lat.add(std::chrono::steady_clock::now() - t0);
        if (!ok) {
            state.SkipWithError("OpenSSL exchange failed");
            break;
        }
    }
    bench::report_exchanges(state, lat);
}

// How the library checks the TLS server: the SEALWIRE_TLS_* settings it
// reads when it starts.
struct ServerCheck {
    std::string verify, ca_file, pin, pins_file;
};
const char *const kCheckVars[] = {"SEALWIRE_TLS_VERIFY", "SEALWIRE_TLS_CA_FILE", "SEALWIRE_TLS_PIN",
                                  "SEALWIRE_TLS_PINS_FILE"};

// Stops the library (main holds its one start) and starts it again with
// these settings, which empties its session cache.
void restart_library(const ServerCheck &check, const char *groups = nullptr) {
    ssl_uninit();
    for (const char *v : kCheckVars) unsetenv(v);
    if (groups != nullptr) setenv("SEALWIRE_TLS_GROUPS", groups, 1);
    else unsetenv("SEALWIRE_TLS_GROUPS");
    if (!check.verify.empty()) setenv("SEALWIRE_TLS_VERIFY", check.verify.c_str(), 1);
    if (!check.ca_file.empty()) setenv("SEALWIRE_TLS_CA_FILE", check.ca_file.c_str(), 1);
    if (!check.pin.empty()) setenv("SEALWIRE_TLS_PIN", check.pin.c_str(), 1);
    if (!check.pins_file.empty()) setenv("SEALWIRE_TLS_PINS_FILE", check.pins_file.c_str(), 1);
    ssl_init();
}

// "sha256//" and the base64 of the SHA-256 of the certificate's public key.
std::string pin_of(const std::string &pem) {
    BIO *in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509 *cert = in != nullptr ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr;
    unsigned char *der = nullptr;
    const int len = cert != nullptr ? i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der) : 0;
    unsigned char digest[32];
    unsigned char text[45] = {0};
    if (len > 0 && EVP_Digest(der, static_cast<size_t>(len), digest, nullptr, EVP_sha256(),
                              nullptr) == 1)
        EVP_EncodeBlock(text, digest, sizeof digest);
    OPENSSL_free(der);
    X509_free(cert);
    BIO_free(in);
    return "sha256//" + std::string(reinterpret_cast<char *>(text));
}

// Resumed TLS exchanges with the library started under `check`: one exchange
// outside the figures makes the session, every measured one resumes it.
// The library is started again without settings afterwards, for the rest.
void run_lib_checked(benchmark::State &state, int port, const ServerCheck &check,
                     bool use_ssl = true) {
    restart_library(check);
    std::vector<unsigned char> body(bench::pattern(64)), reply(64 + 64);
    ssl_msg req{7, body.data(), 64, 0};
    ssl_msg rsp{0, reply.data(), static_cast<int32_t>(reply.size()), 0};
    const int r = ssl_tcp_send_msg(kIp, port, &req, &rsp, nullptr, use_ssl, 0, kTimeoutMs);
    if (r != 0) state.SkipWithError(("first exchange: " + std::to_string(r)).c_str());
    else run_lib(state, port, use_ssl);
    restart_library(ServerCheck{});
}

// Runs fn with the library started under SEALWIRE_LOG=off; it is started
// again with its log on afterwards. The first thread switches, the others
// wait at the loop's start (every thread does) and are done at its end.
template <typename F>
void with_log_off(benchmark::State &state, F fn) {
    const bool first = state.thread_index() == 0;
    if (first) {
        ssl_uninit();
        setenv("SEALWIRE_LOG", "off", 1);
        ssl_init();
    }
    fn();
    if (first) {
        ssl_uninit();
        unsetenv("SEALWIRE_LOG");
        ssl_init();
    }
}

// The --syscalls mode: COUNT exchanges of one kind, 0 when all succeeded.
int run_for_syscalls(const std::string &kind, int port, int count) {
    Buffers b(64);
    uint32_t seq = 0;
    for (int i = 0; i < count; ++i) {
        int r = 0;
        const bool ok = kind == "lib" ? lib_exchange(b, port, false, &r) : socket_exchange(b, ++seq, port);
        if (!ok) {
            std::fprintf(stderr, "exchange %d failed\n", i);
            return 1;
        }
    }
    return 0;
}

// 64 B with 1 and 8 client threads, and every size with one thread (thread
// counts and arguments multiply within one registration, hence two).
void register_pair(const std::string &name, const std::function<void(benchmark::State &)> &fn) {
    benchmark::RegisterBenchmark(name.c_str(), fn)->UseRealTime()->Arg(64)->Threads(1)->Threads(8);
    auto *b = benchmark::RegisterBenchmark(name.c_str(), fn)->UseRealTime()->Threads(1);
    for (int64_t n : bench::sizes())
        if (n != 64) b->Arg(n);
}

}  // namespace

int main(int argc, char **argv) {
    if ((argc == 5 || argc == 6) && std::string(argv[1]) == "--syscalls") {
        const std::string kind = argv[2];
        const int threads = argc == 6 ? std::atoi(argv[5]) : 1;
        if ((kind != "lib" && kind != "socket") || threads < 1 || threads > 64) return 2;
        bench::Library lib;
        const int port = std::atoi(argv[3]), count = std::atoi(argv[4]);
        std::vector<std::thread> workers;
        std::atomic<int> failed{0};
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&] { failed += run_for_syscalls(kind, port, count); });
        for (std::thread &w : workers) w.join();
        return failed == 0 ? 0 : 1;
    }
    bench::Library lib;
    Servers &s = servers();
    s.plain = std::make_unique<bench::EchoServer>(bench::EchoServer::Options{});
    s.tls = std::make_unique<bench::EchoServer>(bench::EchoServer::Options{true, true, 16, true});
    s.tls_refusing =
        std::make_unique<bench::EchoServer>(bench::EchoServer::Options{true, false, 16, true});
    s.p256 = std::make_unique<bench::EchoServer>(bench::EchoServer::Options{true, true, 16, false});
    s.p256_refusing =
        std::make_unique<bench::EchoServer>(bench::EchoServer::Options{true, false, 16, false});
    s.tls_checked = std::make_unique<bench::EchoServer>(bench::EchoServer::Options{true, true, 16, true});
    for (auto *server : {&s.plain, &s.tls, &s.tls_refusing, &s.p256, &s.p256_refusing, &s.tls_checked}) {
        if (!(*server)->ok()) {
            std::fprintf(stderr, "cannot start the echo servers\n");
            return 1;
        }
    }
    const int plain = s.plain->port(), tls = s.tls->port(), refusing = s.tls_refusing->port();
    const int p256 = s.p256->port(), p256_refusing = s.p256_refusing->port();

    register_pair("exchange_plain/lib", [plain](benchmark::State &st) {
        run_lib(st, plain, false);
    });
    register_pair("exchange_plain/socket", [plain](benchmark::State &st) {
        run_socket(st, plain);
    });
    // The library against the minimal client, and against a client that
    // bounds its connect and its reads as the library must.
    for (const auto &p : {std::pair<const char *, Waits>{"paired", Waits::unbounded},
                          {"paired_bounded", Waits::bounded}}) {
        const Waits waits = p.second;
        benchmark::RegisterBenchmark((std::string("exchange_plain/") + p.first).c_str(),
                                     [plain, waits](benchmark::State &st) {
                                         run_paired(st, plain, waits);
                                     })
            ->UseRealTime()->MinTime(kPairedSeconds)->Arg(64)->Threads(1)->Threads(8);
    }
    benchmark::RegisterBenchmark("exchange_plain/paired_log_off", [plain](benchmark::State &st) {
        with_log_off(st, [&] { run_paired(st, plain, Waits::unbounded); });
    })->UseRealTime()->MinTime(kPairedSeconds)->Arg(64)->Threads(1)->Threads(8);
    benchmark::RegisterBenchmark("exchange_plain/lib_log_off", [plain](benchmark::State &st) {
        with_log_off(st, [&] { run_lib(st, plain, false); });
    })->UseRealTime()->Arg(64)->Threads(1)->Threads(8);
    register_pair("exchange_tls/lib", [tls](benchmark::State &st) {
        run_lib(st, tls, true);
    });
    register_pair("exchange_tls/lib_full", [refusing](benchmark::State &st) {
        run_lib(st, refusing, true);
    });
    register_pair("exchange_tls/openssl", [tls](benchmark::State &st) {
        run_openssl(st, tls);
    });
    // The same with a P-256 server key, whose full handshake costs less.
    for (const char *variant : {"lib", "lib_full", "openssl"}) {
        const std::string v = variant;
        const int port = v == "lib_full" ? p256_refusing : p256;
        benchmark::RegisterBenchmark(("exchange_tls_p256/" + v).c_str(),
                                     [v, port](benchmark::State &st) {
                                         if (v == "openssl") run_openssl(st, port);
                                         else run_lib(st, port, true);
                                     })
            ->UseRealTime()->Arg(64)->Threads(1)->Threads(8);
    }

    // Full handshakes by key-exchange group. OpenSSL reads its configuration
    // once a process: scripts/bench runs these rows a second time with
    // OPENSSL_CONF an empty file, and the row's name says which it was.
    {
        const char *conf = std::getenv("OPENSSL_CONF");
        struct stat st {};
        const bool empty_conf = conf != nullptr && stat(conf, &st) == 0 && st.st_size == 0;
        const std::string family =
            std::string("exchange_tls_groups_") + (empty_conf ? "empty_conf" : "system_conf");
        for (const auto &g : {std::pair<const char *, const char *>{"default", nullptr},
                              {"x25519", "X25519"}, {"p384", "P-384"}}) {
            const char *groups = g.second;
            benchmark::RegisterBenchmark((family + "/lib_full_" + g.first).c_str(),
                                         [refusing, groups](benchmark::State &st) {
                                             restart_library(ServerCheck{}, groups);
                                             run_lib(st, refusing, true);
                                             restart_library(ServerCheck{});
                                         })
                ->UseRealTime()->Arg(64)->Threads(1);
        }
    }

    // The server's own (self-signed) certificate is the one trusted root of
    // the chain check; the pin is its public key's.
    bench::TempDir dir;
    const std::string ca_file = dir.path("server.pem");
    const std::string pem = s.tls_checked->certificate_pem();
    if (FILE *f = std::fopen(ca_file.c_str(), "w")) {
        std::fwrite(pem.data(), 1, pem.size(), f);
        std::fclose(f);
    }
    const int checked = s.tls_checked->port();
    // A fleet's pins file of 1000 devices, the checked server among them:
    // what it costs an exchange to look at it (one stat, no parse).
    const std::string pins_file = dir.path("pins");
    if (FILE *f = std::fopen(pins_file.c_str(), "w")) {
        const std::string pin = pin_of(pem);
        for (int i = 0; i < 999; ++i)
            std::fprintf(f, "10.%d.%d.1:443 %s\n", i / 250, i % 250, pin.c_str());
        std::fprintf(f, "%s:%d %s\n", kIp, checked, pin.c_str());
        std::fclose(f);
    }
    const std::pair<const char *, ServerCheck> checks[] = {
        {"lib", ServerCheck{}},
        {"lib_chain", ServerCheck{"chain", ca_file, "", ""}},
        {"lib_pin", ServerCheck{"", "", pin_of(pem), ""}},
        {"lib_pins_file", ServerCheck{"", "", "", pins_file}},
    };
    for (const auto &c : {std::pair<const char *, std::string>{"lib", ""}, {"lib_pins_file", pins_file}}) {
        const ServerCheck check{"", "", "", c.second};
        benchmark::RegisterBenchmark((std::string("exchange_plain_checked/") + c.first).c_str(),
                                     [plain, check](benchmark::State &st) {
                                         run_lib_checked(st, plain, check, false);
                                     })
            ->UseRealTime()->Arg(64)->Threads(1);
    }
    for (const auto &c : checks) {
        const ServerCheck check = c.second;
        benchmark::RegisterBenchmark((std::string("exchange_tls_checked/") + c.first).c_str(),
                                     [checked, check](benchmark::State &st) {
                                         run_lib_checked(st, checked, check);
                                     })
            ->UseRealTime()->Arg(64)->Threads(1);
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Proof that "lib" resumed and "lib_full" did not.
    std::printf("resumed handshakes: %ld of %ld (resuming servers), %ld of %ld (refusing servers)\n",
                s.tls->resumed() + s.p256->resumed(), s.tls->served() + s.p256->served(),
                s.tls_refusing->resumed() + s.p256_refusing->resumed(),
                s.tls_refusing->served() + s.p256_refusing->served());
    std::printf("resumed handshakes, checked server: %ld of %ld\n", s.tls_checked->resumed(),
                s.tls_checked->served());
    s.plain->stop();
    s.tls->stop();
    s.tls_refusing->stop();
    s.p256->stop();
    s.p256_refusing->stop();
    s.tls_checked->stop();
    return 0;
}
