// Load: many threads exchanging at once with the reference server of the
// sealwire command; exchanges on descriptor numbers above 1024; start and
// stop from several threads while others keep encrypting.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "device_server.h"
#include "heap_count.h"
#include "sealwire.h"
#include "test_support.h"

using namespace testsupport;

namespace {

constexpr const char *kKey = "0123456789abcdef";

#if defined(__SANITIZE_THREAD__)
constexpr int kScale = 5;  // ThreadSanitizer looks for races, not volume, and is slow
#else
constexpr int kScale = 1;
#endif

// The request body of one call: unique to thread and call, of varying length.
std::string request_body(int thread, int call) {
    std::string b = "t" + std::to_string(thread) + "c" + std::to_string(call) + ":";
    return b + pattern_bytes(static_cast<size_t>((thread * 131 + call * 17) % 700 + 1),
                             static_cast<unsigned>(thread * 1000 + call));
}

}  // namespace

#ifdef SEALWIRE_TOOL_PATH
namespace {

// `sealwire serve` in the background on a port the system picks; its
// exchange log goes to a file, so that it never waits on a full pipe.
class ReferenceServer {
public:
    explicit ReferenceServer(const std::vector<std::string> &extra) {
        const std::string port_file = dir_.file("port");
        std::vector<std::string> args = {SEALWIRE_TOOL_PATH, "--quiet",   "serve",  "--port",
                                         "0",                "--port-file", port_file, "--key",
                                         kKey,               "--threads", "16",
                                         // The clients' 5 s, not serve's 1 s default, for
                                         // the first byte and the handshake: 64 TLS clients
                                         // on a loaded machine under a sanitizer take longer.
                                         "--idle-timeout",   "5000"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, 1, dir_.file("out").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&files, 2, dir_.file("err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawn(&pid_, argv[0], &files, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&files);
        for (int i = 0; i < 400 && port_ == 0 && pid_ > 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            const std::string text = read_file(port_file);
            if (!text.empty() && text.back() == '\n') port_ = std::atoi(text.c_str());
        }
    }
    ~ReferenceServer() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 400; ++i) {  // up to 10 s, then for good
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    ReferenceServer(const ReferenceServer &) = delete;
    ReferenceServer &operator=(const ReferenceServer &) = delete;
    int port() const { return port_; }
    std::string error_text() const { return read_file(dir_.file("err")); }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

struct LoadCase {
    const char *name;
    bool tls;
    int encrypt_type;
    int threads;
    int calls;  // per thread, both phases together
};

// The case's name stands for it in ctest's list and in failure lines.
void PrintTo(const LoadCase &c, std::ostream *os) { *os << c.name; }

const LoadCase kLoads[] = {
    {"Plain", false, SSL_BODY_PLAIN, 64, 500 / kScale},
    {"Aes", false, SSL_BODY_AES, 64, 500 / kScale},
    {"TlsAes", true, SSL_BODY_AES, 64, 40 / kScale},
};

class Load : public ::testing::TestWithParam<LoadCase> {};

// Runs calls [first, last) on every thread; counts failures and replies
// that differ from their request.
void run_phase(const LoadCase &c, int port, int first, int last, std::atomic<int> *failed,
               std::atomic<int> *wrong, std::atomic<int> *first_code) {
    std::vector<std::thread> threads;
    for (int t = 0; t < c.threads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<unsigned char> room(2048);
            for (int i = first; i < last; ++i) {
                std::string body = request_body(t, i);
                ssl_msg req{static_cast<uint32_t>(i), reinterpret_cast<unsigned char *>(&body[0]),
                            static_cast<int32_t>(body.size()), 0};
                ssl_msg rsp{0, room.data(), static_cast<int32_t>(room.size()), 1};
                const int r = ssl_tcp_send_msg("127.0.0.1", port, &req, &rsp, kKey, c.tls,
                                               c.encrypt_type, 5000);
                if (r != SSL_TCP_OK) {
                    int none = 0;
                    first_code->compare_exchange_strong(none, r);
                    ++*failed;
                } else if (rsp.buf_len != static_cast<int32_t>(body.size()) ||
                           std::memcmp(room.data(), body.data(), body.size()) != 0 ||
                           rsp.extra != 0) {
                    ++*wrong;
                }
            }
        });
    }
    for (auto &th : threads) th.join();
}

}  // namespace

TEST_P(Load, EveryReplyMatchesAndNothingGrows) {
    const LoadCase &c = GetParam();
    TempDir dir;
    std::vector<std::string> extra;
    if (c.tls) {
        const std::string cert = dir.file("server-cert.pem"), key = dir.file("server-key.pem");
        ASSERT_TRUE(make_test_certificate(cert, key));
        extra = {"--tls", "--cert", cert, "--cert-key", key};
        // The one trusted root: client contexts need not read the system store
        // on every call, which would dominate the run.
        setenv("SSL_CERT_FILE", cert.c_str(), 1);
        setenv("SSL_CERT_DIR", dir.path().c_str(), 1);
    }
    ReferenceServer server(extra);
    ASSERT_NE(0, server.port()) << server.error_text();
    ASSERT_TRUE(heap_counting_works());

    ssl_init();
    std::atomic<int> failed{0}, wrong{0}, first_code{0};
    LogCapture quiet;  // the exchanges' INFO lines
    // The first thousand calls (or so), then the rest.
    const int first_phase = (1000 + c.threads - 1) / c.threads;
    run_phase(c, server.port(), 0, first_phase, &failed, &wrong, &first_code);
    const Heap heap_first = live_heap();
    const int fds_first = open_fd_count();
    run_phase(c, server.port(), first_phase, c.calls, &failed, &wrong, &first_code);
    const Heap heap_last = live_heap();
    const int fds_last = open_fd_count();
    quiet.stop();
    ssl_uninit();

    EXPECT_EQ(0, failed.load()) << "first failure code " << first_code.load();
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(fds_first, fds_last);
    EXPECT_EQ(heap_first.blocks, heap_last.blocks);
    // Over TLS the library keeps the last session the server sent, for the
    // next exchange to resume: its ticket (encrypted in 16-byte blocks) is
    // not always of one length. Any object left per exchange is far more.
    const long long slack = c.tls ? 256 : 0;
    EXPECT_LE(std::llabs(heap_last.bytes - heap_first.bytes), slack)
        << heap_first.bytes << " bytes after the first phase, " << heap_last.bytes << " after all";
    if (c.tls) {
        unsetenv("SSL_CERT_FILE");
        unsetenv("SSL_CERT_DIR");
    }
}

INSTANTIATE_TEST_SUITE_P(ReferenceServer, Load, ::testing::ValuesIn(kLoads),
                         [](const ::testing::TestParamInfo<LoadCase> &i) { return i.param.name; });
#endif  // SEALWIRE_TOOL_PATH

// The runtime's waits take any descriptor number: with more than 1024
// descriptors open, the exchange's socket lands above select's old limit.
TEST(ManyDescriptors, ExchangesWorkAbove1024) {
    rlimit old{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old));
    if (old.rlim_max < 1200) GTEST_SKIP() << "hard descriptor limit " << old.rlim_max;
    rlimit raised = old;
    if (raised.rlim_cur < 1200) raised.rlim_cur = std::min<rlim_t>(old.rlim_max, 4096);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));

    TempDir dir;
    const std::string cert = dir.file("server-cert.pem"), key = dir.file("server-key.pem");
    ASSERT_TRUE(make_test_certificate(cert, key));
    DeviceServer::Options plain_opts;
    plain_opts.responder = echo_reply;
    DeviceServer::Options tls_opts = plain_opts;
    tls_opts.cert_file = cert;
    tls_opts.key_file = key;
    DeviceServer plain(plain_opts), tls(tls_opts);

    std::vector<int> filler;
    int next = -1;
    for (int i = 0; i < 1100; ++i) {
        next = open("/dev/null", O_RDONLY);
        if (next < 0) break;
        filler.push_back(next);
    }
    ASSERT_GT(next, 1024) << "could not open enough descriptors";
    const int fds_before = open_fd_count();

    ssl_init();
    {
        LogCapture quiet;
        for (bool use_tls : {false, true}) {
            for (int i = 0; i < 5; ++i) {
                std::string body = request_body(1, i);
                ssl_msg req{1, reinterpret_cast<unsigned char *>(&body[0]),
                            static_cast<int32_t>(body.size()), 0};
                unsigned char room[1024];
                ssl_msg rsp{0, room, sizeof room, 0};
                const int r = ssl_tcp_send_msg("127.0.0.1", use_tls ? tls.port() : plain.port(),
                                               &req, &rsp, kKey, use_tls, SSL_BODY_AES, 2000);
                EXPECT_EQ(SSL_TCP_OK, r) << (use_tls ? "TLS" : "plain") << " call " << i;
                EXPECT_EQ(static_cast<int32_t>(body.size()), rsp.buf_len);
                EXPECT_EQ(0, std::memcmp(room, body.data(), body.size()));
            }
        }
    }
    ssl_uninit();
    EXPECT_TRUE(plain.wait_idle(5000) && tls.wait_idle(5000));
    EXPECT_EQ(fds_before, open_fd_count());
    for (int fd : filler) close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
}

// Start and stop pairs on several threads while others, which started the
// library before, keep encrypting; the count ends where it began.
TEST(StartStop, PairsOnThreadsWhileOthersEncrypt) {
    ssl_init();  // held by the encrypting threads' side for the whole test
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, rounds{0};
    std::vector<std::thread> workers;
    LogCapture log;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&, t] {
            const std::string plain = pattern_bytes(100 + static_cast<size_t>(t), t + 1);
            const auto *in = reinterpret_cast<const unsigned char *>(plain.data());
            for (int i = 0; i < 100000 && !stop.load(); ++i) {
                unsigned char *enc = nullptr, *dec = nullptr;
                int enc_len = 0, dec_len = 0;
                const bool ok = ssl_aes_encrypt(kKey, in, static_cast<int>(plain.size()), &enc,
                                                &enc_len) == 0 &&
                                ssl_aes_decrypt(kKey, enc, enc_len, &dec, &dec_len) == 0 &&
                                dec_len == static_cast<int>(plain.size()) &&
                                std::memcmp(dec, in, plain.size()) == 0;
                ssl_free_buffer(enc);
                ssl_free_buffer(dec);
                SetLastDetailError(t, i, 7);
                int a = -1, b = -1, c = -1;
                if (!ok || ssl_get_detail_error(&a, &b, &c) != 0 || a != t || b != i || c != 7)
                    ++bad;
                ++rounds;
            }
        });
    }
    // The encrypting threads are at work before the first pair.
    for (int i = 0; i < 2000 && rounds.load() < 8; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int rounds_before = rounds.load();
    std::vector<std::thread> starters;
    for (int t = 0; t < 4; ++t) {
        starters.emplace_back([] {
            for (int i = 0; i < 2000; ++i) {
                ssl_init();
                ssl_uninit();
            }
        });
    }
    for (auto &th : starters) th.join();
    stop = true;
    for (auto &th : workers) th.join();
    log.stop();

    EXPECT_EQ(0, bad.load());
    EXPECT_GT(rounds_before, 0);
    EXPECT_GT(rounds.load(), rounds_before) << "no encryption overlapped the pairs";
    // One start is left: the next start counts 2, and two stops reach 0.
    LogCapture count_log;
    ssl_init();
    ssl_uninit();
    ssl_uninit();
    const std::vector<std::string> lines = count_log.lines();
    ASSERT_EQ(3u, lines.size()) << count_log.text();
    EXPECT_EQ("sealwire dll init success. initCount:2", log_message(lines[0]));
    EXPECT_EQ("sealwire dll fini success. initCount:1", log_message(lines[1]));
    EXPECT_EQ("sealwire dll fini success. initCount:0", log_message(lines[2]));
}
