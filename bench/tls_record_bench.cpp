// One TLS record through a connected pair, written on one side and read
// whole on the other, in one thread: ssl_send + ssl_recv against SSL_write +
// SSL_read on connections that plain OpenSSL made. What differs is only
// what the exports do around the OpenSSL call (the handle check above all).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include "bench_support.h"
#include "sealwire.h"

namespace {

// Each size must fit in one TLS record (at most 16384 bytes of plaintext) and in the socket's
// buffer, because the same thread writes it all before it reads any.
const std::vector<int64_t> kRecordSizes{64, 4096};

struct Files {
    bench::TempDir dir;
    // Members are initialized in declaration order, so dir has to stay above the paths built from
    // it.
    std::string cert = dir.path("cert.pem"), key = dir.path("key.pem");
    bool made = false;
    Files() {
        const std::string cmd =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
            " -subj /CN=bench -keyout '" + key + "' -out '" + cert + "' >/dev/null 2>&1";
        // The command's output is discarded, so a failure shows only as a non-zero status, which
        // leaves made false.
        made = std::system(cmd.c_str()) == 0;
    }
};

// Both ends of one connection; write on client, read on server.
struct LibPair {
    void *cctx = nullptr, *sctx = nullptr, *client = nullptr, *server = nullptr;
    int fds[2] = {-1, -1};
    explicit LibPair(const Files &f) {
        cctx = ssl_create(0);
        sctx = ssl_create(1);
        // Returning early leaves client and server null, so ok() is false; the destructor still
        // runs and releases what exists.
        if (ssl_set_cert(sctx, f.cert.c_str(), SSL_FILE_PEM, f.key.c_str(), SSL_FILE_PEM) != 0 ||
            socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
            return;
        // Each side of the handshake waits for the other's messages, so accept needs its own
        // thread; one thread doing both would block forever. The join makes server readable here.
        std::thread t([&] { server = ssl_accept(sctx, fds[1]); });
        client = ssl_connect(cctx, fds[0]);
        t.join();
    }
    ~LibPair() {
        if (client != nullptr) ssl_close(client);
        if (server != nullptr) ssl_close(server);
        for (int fd : fds)
            if (fd >= 0) close(fd);
        ssl_destroy(cctx);
        ssl_destroy(sctx);
    }
    bool ok() const { return client != nullptr && server != nullptr; }
    int write(const void *b, int n) { return ssl_send(client, b, n); }
    int read(void *b, int n) { return ssl_recv(server, b, n); }
};

struct PlainPair {
    SSL_CTX *cctx = SSL_CTX_new(TLS_client_method()), *sctx = SSL_CTX_new(TLS_server_method());
    SSL *client = nullptr, *server = nullptr;
    int fds[2] = {-1, -1};
    bool handshaken = false;
    explicit PlainPair(const Files &f) {
        if (cctx == nullptr || sctx == nullptr ||
            SSL_CTX_use_certificate_file(sctx, f.cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(sctx, f.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
            socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
            return;
        client = SSL_new(cctx);
        server = SSL_new(sctx);
        SSL_set_fd(client, fds[0]);
        SSL_set_fd(server, fds[1]);
        int sr = 0;
        std::thread t([&] { sr = SSL_accept(server); });
        const int cr = SSL_connect(client);
        t.join();
        // SSL_new sets both pointers before any handshake, so non-null pointers prove nothing;
        // only a return of 1 from both calls does.
        handshaken = cr == 1 && sr == 1;
    }
    // SSL_set_fd leaves the descriptors with the caller, so they are closed here. The OpenSSL free
    // functions accept null, which covers a constructor that returned early.
    ~PlainPair() {
        SSL_free(client);
        SSL_free(server);
        for (int fd : fds)
            if (fd >= 0) close(fd);
        SSL_CTX_free(cctx);
        SSL_CTX_free(sctx);
    }
    bool ok() const { return handshaken; }
    int write(const void *b, int n) { return SSL_write(client, b, n); }
    int read(void *b, int n) { return SSL_read(server, b, n); }
};

// Pair needs a constructor taking Files, plus ok, write and read. The handshake happens before the
// loop and so stays out of the timing.
template <typename Pair>
void run_records(benchmark::State &state, const Files &files) {
    Pair pair(files);
    if (!pair.ok()) {
        state.SkipWithError("handshake failed");
        return;
    }
    const int n = static_cast<int>(state.range(0));
    const std::vector<unsigned char> out = bench::pattern(static_cast<size_t>(n));
    std::vector<unsigned char> in(static_cast<size_t>(n));
    for (auto _ : state) {
        if (pair.write(out.data(), n) != n) {
            state.SkipWithError("write failed");
            break;
        }
        // A read may return less than asked: if 4000 of 4096 bytes came first, the next call would
        // ask for 96 at offset 4000, never past the end of in.
        for (int got = 0; got < n;) {
            const int r = pair.read(in.data() + got, n - got);
            if (r <= 0) {
                state.SkipWithError("read failed");
                return;
            }
            got += r;
        }
        benchmark::DoNotOptimize(in.data());
    }
    // Bytes count once per round trip, though written and read: 1000 iterations of 64 give 64000.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

int main(int argc, char **argv) {
    bench::Library library;
    Files files;
    if (!files.made) return 1;
    // The lambdas hold files by reference and run only inside RunSpecifiedBenchmarks, while it is
    // still in scope.
    auto *lib = benchmark::RegisterBenchmark(
        "tls_record/lib", [&](benchmark::State &st) { run_records<LibPair>(st, files); });
    auto *plain = benchmark::RegisterBenchmark(
        "tls_record/plain", [&](benchmark::State &st) { run_records<PlainPair>(st, files); });
    for (int64_t size : kRecordSizes) {
        lib->Arg(size);
        plain->Arg(size);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
