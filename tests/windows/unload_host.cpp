// A host that loads sealwire.dll, uses it and unloads it again, as plug-in
// hosts, test runners and scripting languages do. It links nothing of
// sealwire: the DLL's full path comes from SEALWIRE_HOST_DLL, the device
// server from SEALWIRE_PLAIN_PORT and SEALWIRE_SERVER_KEY.
//
//   unload_host once            LoadLibraryW, one MD5, ssl_uninit, FreeLibrary
//   unload_host cycles N uninit N cycles of load, ssl_init, MD5, AES, a plain
//                               exchange, ssl_uninit, FreeLibrary
//   unload_host cycles N forget the same without ssl_uninit
//
// Every form ends by returning 0 from main, so the C runtime's exit path
// runs after the DLL was freed. "figures <when> private=<bytes> slots=<free
// TLS slots> handles=<open handles>" lines tell the driver what the process
// held before the first load and after cycles 1, 10 and N.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "process_figures.h"
#include "sealwire.h"

namespace {

struct Dll {
    HMODULE module = nullptr;
    ssl_init_fn init = nullptr;
    ssl_uninit_fn uninit = nullptr;
    ssl_md5_digest_fn md5 = nullptr;
    ssl_aes_encrypt_fn aes_encrypt = nullptr;
    ssl_aes_decrypt_fn aes_decrypt = nullptr;
    ssl_free_buffer_fn free_buffer = nullptr;
    ssl_tcp_send_msg_fn send_msg = nullptr;
};

[[noreturn]] void fail(int cycle, const char *what) {
    std::printf("FAILED cycle %d: %s (last error %lu)\n", cycle, what, GetLastError());
    std::fflush(stdout);
    std::exit(1);
}

template <typename Fn>
Fn find(const Dll &dll, const char *name, int cycle) {
    FARPROC f = GetProcAddress(dll.module, name);
    if (f == nullptr) fail(cycle, name);
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(f));
}

std::wstring env(const wchar_t *name) {
    wchar_t value[1024];
    const DWORD n = GetEnvironmentVariableW(name, value, 1024);
    return n > 0 && n < 1024 ? std::wstring(value, n) : std::wstring();
}

Dll load(const std::wstring &path, int cycle) {
    Dll dll;
    dll.module = LoadLibraryW(path.c_str());
    if (dll.module == nullptr) fail(cycle, "LoadLibraryW");
    dll.init = find<ssl_init_fn>(dll, "ssl_init", cycle);
    dll.uninit = find<ssl_uninit_fn>(dll, "ssl_uninit", cycle);
    dll.md5 = find<ssl_md5_digest_fn>(dll, "ssl_md5_digest", cycle);
    dll.aes_encrypt = find<ssl_aes_encrypt_fn>(dll, "ssl_aes_encrypt", cycle);
    dll.aes_decrypt = find<ssl_aes_decrypt_fn>(dll, "ssl_aes_decrypt", cycle);
    dll.free_buffer = find<ssl_free_buffer_fn>(dll, "ssl_free_buffer", cycle);
    dll.send_msg = find<ssl_tcp_send_msg_fn>(dll, "ssl_tcp_send_msg", cycle);
    return dll;
}

void check_md5(const Dll &dll, int cycle) {
    char digest[33] = {0};
    int digest_len = sizeof digest;
    if (dll.md5(reinterpret_cast<const unsigned char *>("abc"), 3, digest, &digest_len) != 0 ||
        std::strcmp(digest, "900150983cd24fb0d6963f7d28e17f72") != 0)
        fail(cycle, "ssl_md5_digest");
}

void check_aes(const Dll &dll, int cycle) {
    const char text[] = "a round trip in every cycle";
    unsigned char *sealed = nullptr, *opened = nullptr;
    int sealed_len = 0, opened_len = 0;
    if (dll.aes_encrypt("cycle key", reinterpret_cast<const unsigned char *>(text),
                        sizeof text, &sealed, &sealed_len) != 0)
        fail(cycle, "ssl_aes_encrypt");
    const int rc = dll.aes_decrypt("cycle key", sealed, sealed_len, &opened, &opened_len);
    dll.free_buffer(sealed);
    if (rc != 0 || opened_len != static_cast<int>(sizeof text) ||
        std::memcmp(opened, text, sizeof text) != 0)
        fail(cycle, "ssl_aes_decrypt");
    dll.free_buffer(opened);
}

void check_exchange(const Dll &dll, int cycle, int port, const std::string &key) {
    char body[] = "cycle";
    ssl_msg req{0x7200u, reinterpret_cast<unsigned char *>(body), 5, 0};
    unsigned char room[64];
    ssl_msg rsp{0, room, sizeof room, 0};
    if (dll.send_msg("127.0.0.1", port, &req, &rsp, key.c_str(), false, SSL_BODY_PLAIN, 10000) !=
            SSL_TCP_OK ||
        rsp.buf_len != 5 || std::memcmp(room, body, 5) != 0)
        fail(cycle, "ssl_tcp_send_msg");
}

void figures(const char *when) {
    std::printf("figures %s private=%zu slots=%d handles=%ld\n", when,
                wintest::committed_private_bytes(), wintest::free_tls_slots(),
                wintest::open_handles());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    const std::wstring path = env(L"SEALWIRE_HOST_DLL");
    if (path.empty()) fail(0, "SEALWIRE_HOST_DLL is not set");
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "once") {
        Dll dll = load(path, 1);
        check_md5(dll, 1);
        dll.uninit();
        if (!FreeLibrary(dll.module)) fail(1, "FreeLibrary");
        std::printf("unloaded; returning from main\n");
        return 0;
    }
    if (mode != "cycles" || argc != 4) fail(0, "usage: unload_host once | cycles N uninit|forget");
    const int count = std::atoi(argv[2]);
    const bool uninit = std::strcmp(argv[3], "uninit") == 0;
    const int port = std::atoi(std::getenv("SEALWIRE_PLAIN_PORT") ? std::getenv("SEALWIRE_PLAIN_PORT") : "0");
    const char *key = std::getenv("SEALWIRE_SERVER_KEY");
    if (count < 10 || port == 0 || key == nullptr) fail(0, "cycles needs N >= 10 and the server");
    figures("before");
    for (int cycle = 1; cycle <= count; ++cycle) {
        Dll dll = load(path, cycle);
        dll.init();
        check_md5(dll, cycle);
        check_aes(dll, cycle);
        check_exchange(dll, cycle, port, key);
        if (uninit) dll.uninit();
        if (!FreeLibrary(dll.module)) fail(cycle, "FreeLibrary");
        if (cycle == 1) figures("first");
        if (cycle == 10) figures("tenth");
    }
    figures("last");
    std::printf("cycles %d %s; returning from main\n", count, uninit ? "with ssl_uninit" : "without ssl_uninit");
    return 0;
}
