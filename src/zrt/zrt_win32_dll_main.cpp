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

#include <cxxabi.h>

#include <atomic>
#include <cstdlib>

#include <openssl/crypto.h>

namespace {

// The one thread whose next C runtime allocation fails on purpose (0:
// none); the DLL is linked with --wrap=malloc so that this sees every malloc.
std::atomic<DWORD> refusing_thread{0};

// The first C++ exception raised with the heap exhausted comes from
// libstdc++'s emergency pool, whose winpthreads mutex allocates its state
// at its first lock; failing that it throws again, and again, until the
// stack overflows. One exception taken from the pool at load, while there
// is memory, makes that first lock. The first exception thrown in the
// process sets up the unwinder (a pthread_once, which winpthreads cannot
// run without memory) and the throwing thread's exception globals (emulated
// thread-local storage): one is thrown and caught here. The first
// function-local static set up in the process makes the C++ runtime's guard
// mutex (a pthread_once again) and locks it: one is set up here.
[[gnu::noinline]] void throw_one() { throw 0; }
[[gnu::noinline]] DWORD first_local_static() {
    static const DWORD loading_thread = GetCurrentThreadId();
    return loading_thread;
}

void prepare_for_exhausted_heap() {
    void *probe = std::calloc(1, 4096);
    if (probe == nullptr) return;  // the pool's first lock would fail too
    std::free(probe);
    static_cast<void>(first_local_static());
    try {
        throw_one();
    } catch (int) {
    }
    // Its first malloc is refused: the object comes from the pool, whose
    // mutex then allocates its state.
    refusing_thread.store(GetCurrentThreadId());
    void *from_pool = __cxxabiv1::__cxa_allocate_exception(sizeof(int));
    refusing_thread.store(0);
    __cxxabiv1::__cxa_free_exception(from_pool);
    // OpenSSL's start (its base: a lock, a thread-local key; and the error
    // texts ssl_init would load): from 3.2 on a failed allocation queues an
    // error, which starts OpenSSL, whose start then allocates and fails again
    // inside its own run-once, and the thread waits on itself for good.
    // Started here, while there is memory, a later failure only queues (or
    // drops) its error. No configuration is read (the DLL has no
    // auto-loaded configuration).
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_ATEXIT, nullptr);
}

}  // namespace

extern "C" void *__real_malloc(size_t size);
extern "C" void *__wrap_malloc(size_t size) {
    DWORD refusing = refusing_thread.load(std::memory_order_relaxed);
    if (refusing != 0 && refusing == GetCurrentThreadId() &&
        refusing_thread.compare_exchange_strong(refusing, 0))
        return nullptr;
    return __real_malloc(size);
}

#include "zrt/zrt.h"

// Runs under the loader lock: at attach it only marks this module as never
// to be unloaded and makes the first allocations of the C++ runtime and
// OpenSSL's base (it loads nothing and waits for no other thread); at
// thread detach it frees the values of the runtime's owned slots (the
// exchange's receive buffer) and this thread's OpenSSL state (memory and
// OpenSSL's own locks), as OpenSSL's own DLL does.
extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID /*reserved*/) {
    if (reason == DLL_PROCESS_ATTACH) {
        HMODULE pinned = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                           reinterpret_cast<LPCWSTR>(module), &pinned);
        prepare_for_exhausted_heap();
    } else if (reason == DLL_THREAD_DETACH) {
        ZRT_ThreadEnded();
        OPENSSL_thread_stop();
    }
    return TRUE;
}
