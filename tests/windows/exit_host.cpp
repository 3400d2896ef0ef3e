// A host whose main returns while its threads are inside the DLL: eight
// threads loop ssl_tcp_send_msg against the Linux device server, and once
// each has finished an exchange main returns 7 at once. Windows then ends
// the other threads wherever they are (holding the DLL's locks, OpenSSL's
// locks, half through a handshake) and detaches the DLL: the process must
// still end, with main's exit code.
//
//   exit_host plain|tls     (SEALWIRE_HOST_DLL, SEALWIRE_PLAIN_PORT or
//                            SEALWIRE_TLS_PORT, SEALWIRE_SERVER_KEY)
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sealwire.h"

namespace {

constexpr int kThreads = 8;
constexpr int kExitCode = 7;

ssl_tcp_send_msg_fn send_msg = nullptr;
int port = 0;
bool use_tls = false;
const char *server_key = nullptr;
std::atomic<int> started{0};
std::atomic<int> failures{0};

[[noreturn]] void fail(const char *what) {
    std::printf("FAILED: %s (last error %lu)\n", what, GetLastError());
    std::fflush(stdout);
    std::exit(1);
}

DWORD WINAPI loop(void *) {
    char body[2048];
    std::memset(body, 'x', sizeof body);
    unsigned char room[4096];
    bool counted = false;
    for (;;) {  // until the process ends
        ssl_msg req{0x7300u, reinterpret_cast<unsigned char *>(body), sizeof body, 0};
        ssl_msg rsp{0, room, sizeof room, 0};
        if (send_msg("127.0.0.1", port, &req, &rsp, server_key, use_tls, SSL_BODY_AES, 10000) !=
                SSL_TCP_OK ||
            rsp.buf_len != static_cast<int>(sizeof body))
            failures.fetch_add(1);
        if (!counted) {
            counted = true;
            started.fetch_add(1);
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode != "plain" && mode != "tls") fail("usage: exit_host plain|tls");
    use_tls = mode == "tls";
    wchar_t path[1024];
    const DWORD n = GetEnvironmentVariableW(L"SEALWIRE_HOST_DLL", path, 1024);
    const char *port_text = std::getenv(use_tls ? "SEALWIRE_TLS_PORT" : "SEALWIRE_PLAIN_PORT");
    server_key = std::getenv("SEALWIRE_SERVER_KEY");
    if (n == 0 || n >= 1024 || port_text == nullptr || server_key == nullptr)
        fail("SEALWIRE_HOST_DLL, the port and SEALWIRE_SERVER_KEY are needed");
    port = std::atoi(port_text);
    HMODULE dll = LoadLibraryW(path);
    if (dll == nullptr) fail("LoadLibraryW");
    auto init = reinterpret_cast<ssl_init_fn>(
        reinterpret_cast<void (*)()>(GetProcAddress(dll, "ssl_init")));
    send_msg = reinterpret_cast<ssl_tcp_send_msg_fn>(
        reinterpret_cast<void (*)()>(GetProcAddress(dll, "ssl_tcp_send_msg")));
    if (init == nullptr || send_msg == nullptr) fail("GetProcAddress");
    init();
    for (int i = 0; i < kThreads; ++i) {
        HANDLE t = CreateThread(nullptr, 0, loop, nullptr, 0, nullptr);
        if (t == nullptr) fail("CreateThread");
        CloseHandle(t);
    }
    // Every thread busy, none stopped: at most 60 s for the first exchanges.
    for (int waited = 0; started.load() < kThreads; waited += 5) {
        if (waited > 60000) fail("the threads did not finish a first exchange in 60 s");
        Sleep(5);
    }
    if (failures.load() != 0) fail("an exchange failed");
    std::printf("exit_host %s: %d threads busy; returning %d from main\n", mode.c_str(), kThreads,
                kExitCode);
    std::fflush(stdout);
    return kExitCode;  // no ssl_uninit: the threads are still inside the DLL
}
