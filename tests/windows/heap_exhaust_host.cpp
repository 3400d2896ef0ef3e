// A host whose heap runs out: it loads sealwire.dll (its full path in
// SEALWIRE_HOST_DLL), takes the C runtime's heap until malloc(16) fails,
// and then calls exports that allocate. Each must return its failure value
// (or succeed with the right result), never crash or end the process.
//
//   heap_exhaust_host fresh    ssl_init and the exports first called with
//                              the heap exhausted
//   heap_exhaust_host started  ssl_init and each call once before the heap
//                              runs out; with the heap given back, all work
//                              again
//
// "result <export> <value>" lines tell the driver what each call gave.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sealwire.h"

namespace {

HMODULE dll;

template <typename Fn>
Fn find(const char *name) {
    FARPROC f = GetProcAddress(dll, name);
    if (f == nullptr) {
        std::printf("FAILED GetProcAddress %s\n", name);
        std::exit(1);
    }
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(f));
}

// The blocks that hold the heap, in a fixed array: nothing of the host
// allocates while the heap is exhausted.
void *blocks[1 << 16];
int block_count = 0;

void exhaust_heap() {
    for (size_t size = size_t{1} << 26; size >= 16 && block_count < (1 << 16);) {
        void *p = std::malloc(size);
        if (p == nullptr) {
            size /= 2;
            continue;
        }
        blocks[block_count++] = p;
    }
}

void give_back_heap() {
    while (block_count > 0) std::free(blocks[--block_count]);
}

void result(const char *what, long value) {
    std::printf("result %s %ld\n", what, value);
    std::fflush(stdout);
}

// Calls that allocate, with what each gave.
int use_library() {
    auto md5 = find<ssl_md5_digest_fn>("ssl_md5_digest");
    auto encode = find<ssl_base64_encodeEx_fn>("ssl_base64_encodeEx");
    auto aes = find<ssl_aes_encrypt_fn>("ssl_aes_encrypt");
    auto release = find<ssl_free_buffer_fn>("ssl_free_buffer");
    auto create = find<ssl_create_fn>("ssl_create");
    auto destroy = find<ssl_destroy_fn>("ssl_destroy");
    auto rsa = find<ssl_create_rsa_ctx_fn>("ssl_create_rsa_ctx");
    auto rsa_free = find<ssl_destory_rsa_ctx_fn>("ssl_destory_rsa_ctx");
    auto send_msg = find<ssl_tcp_send_msg_fn>("ssl_tcp_send_msg");
    int succeeded = 0;

    char digest[33] = {0};
    int digest_len = sizeof digest;
    const int md5_rc = md5(reinterpret_cast<const unsigned char *>("abc"), 3, digest, &digest_len);
    result("ssl_md5_digest", md5_rc);
    if (md5_rc == 0) {
        if (std::strcmp(digest, "900150983cd24fb0d6963f7d28e17f72") != 0) return -1;
        ++succeeded;
    }

    char *text = nullptr;
    int text_len = 0;
    const int b64_rc = encode("sealwire", 8, &text, &text_len, 0);
    result("ssl_base64_encodeEx", b64_rc);
    if (b64_rc == 0) {
        if (text_len != 12 || std::strcmp(text, "c2VhbHdpcmU=") != 0) return -1;
        release(text);
        ++succeeded;
    }

    unsigned char *sealed = nullptr;
    int sealed_len = 0;
    const int aes_rc = aes("key", reinterpret_cast<const unsigned char *>("data"), 4, &sealed,
                           &sealed_len);
    result("ssl_aes_encrypt", aes_rc);
    if (aes_rc == 0) {
        if (sealed_len != 16) return -1;
        release(sealed);
        ++succeeded;
    }

    void *ctx = create(0);
    result("ssl_create", ctx != nullptr);
    if (ctx != nullptr) {
        destroy(ctx);
        ++succeeded;
    }

    void *key = rsa("C:\\no such key.pem", nullptr, SSL_RSA_PRIVATE);
    result("ssl_create_rsa_ctx", key != nullptr);
    if (key != nullptr) rsa_free(key);

    // Nothing listens on port 1: the exchange fails either way, for want
    // of memory (-5) or at the connect.
    char body[] = "x";
    ssl_msg req{1, reinterpret_cast<unsigned char *>(body), 1, 0};
    unsigned char room[16];
    ssl_msg rsp{0, room, sizeof room, 0};
    result("ssl_tcp_send_msg",
           send_msg("127.0.0.1", 1, &req, &rsp, "key", false, SSL_BODY_PLAIN, 1000));
    return succeeded;
}

}  // namespace

int main(int argc, char **argv) {
    wchar_t path[1024];
    const DWORD n = GetEnvironmentVariableW(L"SEALWIRE_HOST_DLL", path, 1024);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (n == 0 || n >= 1024 || (mode != "fresh" && mode != "started")) {
        std::printf("FAILED usage: SEALWIRE_HOST_DLL=<dll> heap_exhaust_host fresh|started\n");
        return 1;
    }
    dll = LoadLibraryW(path);
    if (dll == nullptr) {
        std::printf("FAILED LoadLibraryW\n");
        return 1;
    }
    auto init = find<ssl_init_fn>("ssl_init");
    auto uninit = find<ssl_uninit_fn>("ssl_uninit");
    if (mode == "started") {
        init();
        if (use_library() != 4) {
            std::printf("FAILED before the heap ran out\n");
            return 1;
        }
    }
    std::printf("exhausting the heap\n");
    std::fflush(stdout);
    exhaust_heap();
    const bool exhausted = std::malloc(16) == nullptr;
    if (mode == "fresh") init();
    const int under_exhaustion = use_library();
    give_back_heap();
    std::printf("heap exhausted: %s; %d of 4 calls succeeded without memory\n",
                exhausted ? "yes" : "no", under_exhaustion);
    if (!exhausted || under_exhaustion < 0) {
        std::printf("FAILED %s\n", exhausted ? "a wrong result" : "the heap never ran out");
        return 1;
    }
    // With memory again (ssl_init again: the first may have failed for want
    // of memory). What OpenSSL failed to set up at its first use stays
    // failed, so only a library started and used before recovers wholly.
    init();
    const int afterwards = use_library();
    std::printf("with the heap back: %d of 4 calls succeeded\n", afterwards);
    uninit();
    uninit();
    if (mode == "started" && afterwards != 4) {
        std::printf("FAILED the library does not recover\n");
        return 1;
    }
    std::printf("heap_exhaust_host %s ok\n", mode.c_str());
    return 0;
}
