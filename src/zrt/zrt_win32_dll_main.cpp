// The DLL's entry point. OpenSSL is linked in statically, so nothing else
// ends its per-thread state (error queue, random generators) when a host
// thread exits: without this every such thread leaks a few kilobytes.
//
// Once loaded, the DLL stays mapped until the process ends, whatever
// FreeLibrary a host calls (as OpenSSL's own shared libcrypto pins itself).
// Unmapping it is not safe: OpenSSL registers its clean-up on the C
// runtime's process-wide exit list, which would call into the freed image
// at exit, and OpenSSL's thread-local keys, its heap state and the
// statically linked threads library's slot and thread handles would be lost
// with every unload. Cleaning these up at detach would run OpenSSL's
// clean-up, which takes locks other threads may hold, under the loader lock.

#include <windows.h>

#include <openssl/crypto.h>

#include "zrt/zrt.h"

// Runs under the loader lock: at attach it only marks this module as never
// to be unloaded (it loads nothing and waits for no other thread); at
// thread detach it frees the values of the runtime's owned slots (the
// exchange's receive buffer) and this thread's OpenSSL state (memory and
// OpenSSL's own locks), as OpenSSL's own DLL does.
extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID /*reserved*/) {
    if (reason == DLL_PROCESS_ATTACH) {
        HMODULE pinned = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                           reinterpret_cast<LPCWSTR>(module), &pinned);
    } else if (reason == DLL_THREAD_DETACH) {
        ZRT_ThreadEnded();
        OPENSSL_thread_stop();
    }
    return TRUE;
}
