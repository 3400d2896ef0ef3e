// Host threads that use the DLL and exit leave nothing behind: 1000 threads
// each make a random key, have a decryption refused (these two set up
// OpenSSL's per-thread random and error state), run an AES round trip, an
// MD5 and a plain exchange with the Linux device server, and end. The
// committed private memory after them, against a warm-up of 50 threads,
// may grow by one 64 KB heap region at most, which fragmentation alone can
// take now and then (a leak of 2.6 KB per thread would be 2.6 MB).
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "process_figures.h"
#include "sealwire.h"
#include "win_support.h"

namespace {

using wintest::committed_private_bytes;

struct Work {
    int plain_port = 0;
    std::string server_key;
    std::string wrong_key_ciphertext;  // AES under one key, refused under another
    LONG failures = 0;
};

bool use_library(Work &w) {
    unsigned char key[16];
    if (ssl_generate_key(key, sizeof key) != 0) return false;

    unsigned char *out = nullptr;
    int out_len = 0;
    const auto *wrong = reinterpret_cast<const unsigned char *>(w.wrong_key_ciphertext.data());
    if (ssl_aes_decrypt("not the key", wrong, static_cast<int>(w.wrong_key_ciphertext.size()),
                        &out, &out_len) == 0) {
        ssl_free_buffer(out);
        return false;
    }

    const std::string text = "a message for every thread";
    const auto *plain = reinterpret_cast<const unsigned char *>(text.data());
    if (ssl_aes_encrypt("thread key", plain, static_cast<int>(text.size()), &out, &out_len) != 0)
        return false;
    unsigned char *back = nullptr;
    int back_len = 0;
    const int dec = ssl_aes_decrypt("thread key", out, out_len, &back, &back_len);
    ssl_free_buffer(out);
    if (dec != 0) return false;
    const bool same = std::string(reinterpret_cast<char *>(back), static_cast<size_t>(back_len)) == text;
    ssl_free_buffer(back);
    if (!same) return false;

    char digest[33] = {0};
    int digest_len = sizeof digest;
    if (ssl_md5_digest(plain, static_cast<int>(text.size()), digest, &digest_len) != 0) return false;

    std::string body = "ping";
    ssl_msg req{0x7100u, reinterpret_cast<unsigned char *>(&body[0]), 4, 0};
    unsigned char room[64];
    ssl_msg rsp{0, room, sizeof room, 0};
    return ssl_tcp_send_msg("127.0.0.1", w.plain_port, &req, &rsp, w.server_key.c_str(), false,
                            SSL_BODY_PLAIN, 10000) == SSL_TCP_OK &&
           rsp.buf_len == 4 && std::memcmp(room, "ping", 4) == 0;
}

DWORD WINAPI thread_main(void *arg) {
    Work &w = *static_cast<Work *>(arg);
    if (!use_library(w)) InterlockedIncrement(&w.failures);
    return 0;
}

// Runs `count` threads, at most 8 at a time, each to its end.
void run_threads(Work &w, int count) {
    for (int started = 0; started < count;) {
        HANDLE batch[8];
        int n = 0;
        for (; n < 8 && started < count; ++n, ++started) {
            batch[n] = CreateThread(nullptr, 0, thread_main, &w, 0, nullptr);
            ASSERT_NE(nullptr, batch[n]);
        }
        ASSERT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(n, batch, TRUE, 60000));
        for (int i = 0; i < n; ++i) CloseHandle(batch[i]);
    }
}

DWORD WINAPI keep_heap_block(void *slot) {
    void *p = HeapAlloc(GetProcessHeap(), 0, 2600);
    if (p != nullptr) std::memset(p, 1, 2600);
    *static_cast<void **>(slot) = p;
    return 0;
}

}  // namespace

TEST(ThreadExit, ThousandThreadsLeaveNoPerThreadState) {
    const char *port = std::getenv("SEALWIRE_PLAIN_PORT");
    const char *key = std::getenv("SEALWIRE_SERVER_KEY");
    ASSERT_TRUE(port != nullptr && key != nullptr) << "run through run_windows_tests.py";
    ssl_init();
    Work w;
    w.plain_port = std::atoi(port);
    w.server_key = key;
    {
        unsigned char *out = nullptr;
        int out_len = 0;
        const unsigned char data[40] = {1, 2, 3};
        ASSERT_EQ(0, ssl_aes_encrypt("the key", data, sizeof data, &out, &out_len));
        w.wrong_key_ciphertext.assign(reinterpret_cast<char *>(out), static_cast<size_t>(out_len));
        ssl_free_buffer(out);
    }

    run_threads(w, 50);
    ASSERT_EQ(0, w.failures);
    const size_t warm = committed_private_bytes();
    run_threads(w, 1000);
    const size_t after = committed_private_bytes();
    EXPECT_EQ(0, w.failures);
    const long long grown = static_cast<long long>(after) - static_cast<long long>(warm);
    std::printf("committed private memory: %zu after 50 threads, %zu after 1000 more (%+lld)\n",
                warm, after, grown);
    EXPECT_LE(grown, 64 * 1024);
    ssl_uninit();
}

// The measure itself sees a leak of that size: 1000 threads that each keep
// 2.6 KB of heap show up as at least 2.4 MB.
TEST(ThreadExit, CommittedPrivateMemoryShowsAPerThreadLeak) {
    std::vector<void *> kept(1000, nullptr);
    const size_t before = committed_private_bytes();
    for (void *&slot : kept) {
        HANDLE t = CreateThread(nullptr, 0, keep_heap_block, &slot, 0, nullptr);
        ASSERT_NE(nullptr, t);
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, 60000));
        CloseHandle(t);
    }
    const long long grown = static_cast<long long>(committed_private_bytes()) -
                            static_cast<long long>(before);
    EXPECT_GE(grown, 2400 * 1000);
    for (void *p : kept) HeapFree(GetProcessHeap(), 0, p);
}
