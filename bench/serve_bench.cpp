// `sealwire serve` side by side with the bench echo server: exchanges per
// second through ssl_tcp_send_msg against each, plain and TLS (sessions
// resumed), with 1, 8 and 32 client threads. Both servers echo the body;
// the echo server answers from 32 threads that each block on one
// connection (the device server a user writes first), `sealwire serve`
// from its event loops (one per CPU, TLS handshakes included), as it starts
// by default.
// One more row runs the 32 clients against a serve that holds 1,000 idle
// connections meanwhile (from other loopback addresses, limits raised to
// hold them), and counts how many of them it lost (idle_lost). Counters:
// exchanges per second (items_per_second), median and p99 latency.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "echo_server.h"
#include "sealwire.h"

extern char **environ;

namespace {

constexpr int kTimeoutMs = 5000;

// Runs the sealwire command with the arguments; its output goes to
// /dev/null. Waits for it unless `background`; gives the pid.
pid_t spawn_tool(const std::vector<std::string> &args, bool background) {
    std::vector<std::string> full = {SEALWIRE_TOOL_PATH, "--quiet"};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : full) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&files);
    if (pid > 0 && !background) {
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? pid : -1;
    }
    return pid;
}

// `sealwire serve` in the background for the life of the object.
class ServeProcess {
public:
    ServeProcess(const bench::TempDir &dir, const std::string &name, bool tls,
                 std::vector<std::string> more = {}) {
        const std::string port_file = dir.path(name + ".port");
        std::vector<std::string> args = {"serve", "--port", "0", "--port-file", port_file};
        args.insert(args.end(), more.begin(), more.end());
        if (tls)
            args.insert(args.end(), {"--tls", "--cert", dir.path("cert.pem"), "--cert-key",
                                     dir.path("key.pem")});
        pid_ = spawn_tool(args, true);
        for (int i = 0; i < 400 && pid_ > 0 && port_ == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            std::ifstream f(port_file);
            std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            if (!text.empty() && text.back() == '\n') port_ = std::atoi(text.c_str());
        }
    }
    ~ServeProcess() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    ServeProcess(const ServeProcess &) = delete;
    ServeProcess &operator=(const ServeProcess &) = delete;
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

constexpr int kIdle = 1000;

// Connections that connect and then send nothing, from 127.0.0.10 on (the
// clients run from 127.0.0.1), for the life of the object.
class IdleConnections {
public:
    explicit IdleConnections(int port) {
        for (int i = 0; i < kIdle; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in src{}, dst{};
            src.sin_family = dst.sin_family = AF_INET;
            src.sin_addr.s_addr = htonl(0x7F00000Au + static_cast<uint32_t>(i % 50));
            dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            dst.sin_port = htons(static_cast<uint16_t>(port));
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src) != 0 ||
                ::connect(fd, reinterpret_cast<sockaddr *>(&dst), sizeof dst) != 0) {
                if (fd >= 0) ::close(fd);
                continue;
            }
            fds_.push_back(fd);
        }
    }
    ~IdleConnections() {
        for (int fd : fds_) ::close(fd);
    }
    bool complete() const { return fds_.size() == kIdle; }
    // Those the server has closed.
    int lost() const {
        int n = 0;
        for (int fd : fds_) {
            pollfd p{fd, POLLIN | POLLRDHUP, 0};
            n += ::poll(&p, 1, 0) > 0 ? 1 : 0;
        }
        return n;
    }

private:
    std::vector<int> fds_;
};

void run_exchanges(benchmark::State &state, int port, bool tls) {
    const std::vector<unsigned char> body = bench::pattern(static_cast<size_t>(state.range(0)));
    std::vector<unsigned char> request = body, reply(body.size() + 64);
    bench::Latencies lat;
    for (auto _ : state) {
        ssl_msg req{7, request.data(), static_cast<int32_t>(request.size()), 0};
        ssl_msg rsp{0, reply.data(), static_cast<int32_t>(reply.size()), 0};
        const auto t0 = std::chrono::steady_clock::now();
        const int r = ssl_tcp_send_msg("127.0.0.1", port, &req, &rsp, nullptr, tls, 0, kTimeoutMs);
        lat.add(std::chrono::steady_clock::now() - t0);
        if (r != 0 || rsp.buf_len != req.buf_len) {
            state.SkipWithError(("ssl_tcp_send_msg: " + std::to_string(r)).c_str());
            break;
        }
    }
    bench::report_exchanges(state, lat);
}

}  // namespace

int main(int argc, char **argv) {
    bench::Library lib;
    bench::TempDir dir;
    if (spawn_tool({"cert", "--out", dir.path("")}, false) < 0) {
        std::fprintf(stderr, "sealwire cert failed\n");
        return 1;
    }
    // The library's client trusts this certificate alone: no system store.
    setenv("SSL_CERT_FILE", dir.path("cert.pem").c_str(), 1);
    // 1,000 idle connections and the clients' need descriptors.
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 4096) {
        lim.rlim_cur = lim.rlim_max < 4096 ? lim.rlim_max : 4096;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    ServeProcess serve_plain(dir, "plain", false), serve_tls(dir, "tls", true);
    ServeProcess serve_one_loop(dir, "one-loop", false, {"--loops", "1"});
    ServeProcess serve_idle(dir, "idle", false,
                            {"--max-connections", "4096", "--idle-timeout", "3600000",
                             "--timeout", "3600000"});
    bench::EchoServer::Options plain_options;
    plain_options.workers = 32;
    bench::EchoServer::Options tls_options{true, true, 32, true};
    bench::EchoServer echo_plain(plain_options);
    bench::EchoServer echo_tls(tls_options);
    if (serve_plain.port() == 0 || serve_tls.port() == 0 || serve_idle.port() == 0 ||
        serve_one_loop.port() == 0 ||
        !echo_plain.ok() || !echo_tls.ok()) {
        std::fprintf(stderr, "cannot start the servers\n");
        return 1;
    }
    IdleConnections idle(serve_idle.port());
    if (!idle.complete()) {
        std::fprintf(stderr, "cannot open %d idle connections\n", kIdle);
        return 1;
    }
    struct Row {
        const char *name;
        int port;
        bool tls;
    };
    const Row rows[] = {
        {"serve_plain/lib_serve", serve_plain.port(), false},
        {"serve_plain/lib_serve_one_loop", serve_one_loop.port(), false},
        {"serve_plain/echo", echo_plain.port(), false},
        {"serve_tls/lib_serve", serve_tls.port(), true},
        {"serve_tls/echo", echo_tls.port(), true},
    };
    for (const Row &row : rows) {
        const int port = row.port;
        const bool tls = row.tls;
        benchmark::RegisterBenchmark(row.name, [port, tls](benchmark::State &st) {
            run_exchanges(st, port, tls);
        })->UseRealTime()->Arg(64)->Threads(1)->Threads(8)->Threads(32);
    }
    const IdleConnections *held = &idle;
    const int idle_port = serve_idle.port();
    benchmark::RegisterBenchmark("serve_plain/lib_serve_idle", [held, idle_port](benchmark::State &st) {
        run_exchanges(st, idle_port, false);
        if (st.thread_index() == 0) st.counters["idle_lost"] = held->lost();
    })->UseRealTime()->Arg(64)->Threads(32);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    echo_plain.stop();
    echo_tls.stop();
    return 0;
}
