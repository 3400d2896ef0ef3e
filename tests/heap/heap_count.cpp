/*
 * Tracks the live heap through two atomic counters, fed by operator new and delete and by the
 * allocation hooks given to OpenSSL; direct malloc calls elsewhere are not counted. In
 * AddressSanitizer or ThreadSanitizer builds the counters and replacements drop out, and the byte
 * total comes from the sanitizer runtime.
 */
#include "heap_count.h"

#include <malloc.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SEALWIRE_SANITIZED_HEAP 1
// From the sanitizer runtime (GCC ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#else
#define SEALWIRE_SANITIZED_HEAP 0
#endif

namespace testsupport {

#if SEALWIRE_SANITIZED_HEAP
Heap live_heap() {
    Heap h;
    h.bytes = static_cast<long long>(__sanitizer_get_current_allocated_bytes());
    return h;
}
bool heap_counting_works() { return true; }
#else
namespace {

// Constant initialisation makes these ready before any static constructor allocates.
std::atomic<long long> g_blocks{0}, g_bytes{0};

void *counted(void *p) {
    if (p != nullptr) {
        ++g_blocks;
        g_bytes += static_cast<long long>(malloc_usable_size(p));
    }
    return p;
}
// Must run before the block is freed, because its usable size is read from the block itself.
void uncount(void *p) {
    if (p == nullptr) return;
    --g_blocks;
    g_bytes -= static_cast<long long>(malloc_usable_size(p));
}
void *ossl_malloc(size_t n, const char *, int) { return counted(malloc(n)); }
void *ossl_realloc(void *p, size_t n, const char *, int) {
    // A resize to zero is a release, so this null does not mean failure.
    if (n == 0) {
        uncount(p);
        free(p);
        return nullptr;
    }
    // Read first, since realloc may free the old block.
    const long long old = p ? static_cast<long long>(malloc_usable_size(p)) : 0;
    void *q = realloc(p, n);
    // The old block is still live and still counted.
    if (q == nullptr) return nullptr;
    // Only a null p adds a block; growing from 24 to 40 usable bytes adds just 16 bytes.
    if (p == nullptr) ++g_blocks;
    g_bytes += static_cast<long long>(malloc_usable_size(q)) - old;
    return q;
}
void ossl_free(void *p, const char *, int) {
    uncount(p);
    free(p);
}
// OpenSSL takes these only before its first allocation: at load time.
const bool g_counting_openssl =
    CRYPTO_set_mem_functions(ossl_malloc, ossl_realloc, ossl_free) == 1;

void *counted_new(size_t n) { return counted(malloc(n ? n : 1)); }
void counted_delete(void *p) {
    uncount(p);
    free(p);
}

}  // namespace

Heap live_heap() {
    Heap h;
    // Two separate loads: while other threads allocate, the pair may not match.
    h.blocks = g_blocks.load();
    h.bytes = g_bytes.load();
    return h;
}
// If false, OpenSSL kept its own allocator and its memory is missing from the totals.
bool heap_counting_works() { return g_counting_openssl; }
#endif

}  // namespace testsupport

#if !SEALWIRE_SANITIZED_HEAP
// The replaceable allocation functions, counted; the library's new and
// new[] resolve to these.
void *operator new(size_t n) {
    void *p = testsupport::counted_new(n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void *operator new[](size_t n) { return operator new(n); }
void *operator new(size_t n, const std::nothrow_t &) noexcept {
    return testsupport::counted_new(n);
}
void *operator new[](size_t n, const std::nothrow_t &) noexcept {
    return testsupport::counted_new(n);
}
void operator delete(void *p) noexcept { testsupport::counted_delete(p); }
void operator delete[](void *p) noexcept { testsupport::counted_delete(p); }
void operator delete(void *p, size_t) noexcept { testsupport::counted_delete(p); }
void operator delete[](void *p, size_t) noexcept { testsupport::counted_delete(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { testsupport::counted_delete(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept {
    testsupport::counted_delete(p);
}
#endif
