/*
 * Replaces the program's global operator new and delete so that a thread can make its own
 * allocations fail after a chosen number. A per-thread countdown decides each request, and the
 * memory itself comes from malloc and goes back through free.
 */
#include "failing_alloc.h"

#include <cstdlib>
#include <new>

namespace testsupport {
namespace {

thread_local int g_allowed = -1;  // -1: every allocation succeeds
thread_local int g_refused = 0;

// Null when this allocation is to fail.
void *allocate(std::size_t n) {
    if (g_allowed == 0) {
        ++g_refused;
        return nullptr;
    }
    // Minus one never counts down. After fail_allocations_after(2) the value goes 2, 1, 0, and the
    // third request is the first refused.
    if (g_allowed > 0) --g_allowed;
    // malloc(0) may return null, which the callers would take for a refusal.
    return std::malloc(n != 0 ? n : 1);
}

}  // namespace

void fail_allocations_after(int allowed) {
    g_allowed = allowed;
    g_refused = 0;
}
void stop_failing_allocations() { g_allowed = -1; }
int refused_allocations() { return g_refused; }

}  // namespace testsupport

void *operator new(std::size_t n) {
    void *p = testsupport::allocate(n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void *operator new[](std::size_t n) { return operator new(n); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept { return testsupport::allocate(n); }
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept {
    return testsupport::allocate(n);
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
