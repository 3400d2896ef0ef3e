// `sealwire serve` side by side with the bench echo server: exchanges per
// second through ssl_tcp_send_msg against each, plain and TLS, with 1 and
// 32 client threads. Both servers echo the body; the echo server answers
// from 16 threads that each block on one connection, `sealwire serve` from
// its event loop and 16 workers (--threads 16). Counters: exchanges per
// second (items_per_second) and the median latency (median_us).
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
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
    ServeProcess(const bench::TempDir &dir, const std::string &name, bool tls) {
        const std::string port_file = dir.path(name + ".port");
        std::vector<std::string> args = {"serve", "--port", "0", "--port-file", port_file,
                                         "--threads", "16"};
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
    ServeProcess serve_plain(dir, "plain", false), serve_tls(dir, "tls", true);
    bench::EchoServer echo_plain(bench::EchoServer::Options{});
    bench::EchoServer echo_tls(bench::EchoServer::Options{true, true, 16, true});
    if (serve_plain.port() == 0 || serve_tls.port() == 0 || !echo_plain.ok() || !echo_tls.ok()) {
        std::fprintf(stderr, "cannot start the servers\n");
        return 1;
    }
    struct Row {
        const char *name;
        int port;
        bool tls;
    };
    const Row rows[] = {
        {"serve_plain/lib_serve", serve_plain.port(), false},
        {"serve_plain/echo", echo_plain.port(), false},
        {"serve_tls/lib_serve", serve_tls.port(), true},
        {"serve_tls/echo", echo_tls.port(), true},
    };
    for (const Row &row : rows) {
        const int port = row.port;
        const bool tls = row.tls;
        benchmark::RegisterBenchmark(row.name, [port, tls](benchmark::State &st) {
            run_exchanges(st, port, tls);
        })->UseRealTime()->Arg(64)->Threads(1)->Threads(32);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    echo_plain.stop();
    echo_tls.stop();
    return 0;
}
