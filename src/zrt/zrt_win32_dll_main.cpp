// The DLL's entry point. OpenSSL is linked in statically, so nothing else
// ends its per-thread state (error queue, random generators) when a host
// thread exits: without this every such thread leaks a few kilobytes.
#if defined(_WIN32)

#include <windows.h>

#include <openssl/crypto.h>

// Runs under the loader lock: it only frees this thread's OpenSSL state
// (memory and OpenSSL's own locks), and loads, waits for and starts nothing.
// OpenSSL's own DLL does the same on thread detach.
extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD reason, LPVOID /*reserved*/) {
    if (reason == DLL_THREAD_DETACH) OPENSSL_thread_stop();
    return TRUE;
}

#endif  // _WIN32
