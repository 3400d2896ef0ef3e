#include "core/ssl_thread_locking.h"

#include <openssl/crypto.h>

#if defined(_WIN32)
#include <windows.h>
using os_mutex = HANDLE;
#else
#include <pthread.h>
using os_mutex = pthread_mutex_t *;
#endif

namespace {

os_mutex *lock_table = nullptr;
int lock_count = 0;

os_mutex os_mutex_create() {
#if defined(_WIN32)
    return CreateMutexA(nullptr, FALSE, nullptr);
#else
    auto *m = static_cast<pthread_mutex_t *>(OPENSSL_malloc(sizeof(pthread_mutex_t)));
    if (m != nullptr) pthread_mutex_init(m, nullptr);
    return m;
#endif
}

void os_mutex_close(os_mutex m) {
#if defined(_WIN32)
    if (m != nullptr) CloseHandle(m);
#else
    if (m != nullptr) {
        pthread_mutex_destroy(m);
        OPENSSL_free(m);
    }
#endif
}

}  // namespace

void ssl_locking_callback(int lock_mode, int lock_index, const char * /*file*/, int /*line*/) {
    if (lock_table == nullptr || lock_index < 0 || lock_index >= lock_count) return;
    os_mutex m = lock_table[lock_index];
    if (m == nullptr) return;
#if defined(_WIN32)
    if (lock_mode & 1) WaitForSingleObject(m, INFINITE);
    else ReleaseMutex(m);
#else
    if (lock_mode & 1) pthread_mutex_lock(m);
    else pthread_mutex_unlock(m);
#endif
}

void ssl_thread_locking_setup() {
    const int n = CRYPTO_num_locks();
    lock_table = static_cast<os_mutex *>(
        CRYPTO_malloc(static_cast<size_t>(n) * sizeof(os_mutex), __FILE__, __LINE__));
    if (lock_table == nullptr) return;
    lock_count = 0;
    for (int i = 0; i < CRYPTO_num_locks() && i < n; ++i) {
        lock_table[i] = os_mutex_create();
        lock_count = i + 1;
    }
    CRYPTO_set_locking_callback(ssl_locking_callback);
}

void ssl_thread_locking_cleanup() {
    CRYPTO_set_locking_callback(nullptr);
    if (lock_table == nullptr) return;
    for (int i = 0; i < lock_count; ++i) os_mutex_close(lock_table[i]);
    CRYPTO_free(lock_table, __FILE__, __LINE__);
    lock_table = nullptr;
    lock_count = 0;
}

namespace sw {
int lock_table_size() { return lock_table == nullptr ? 0 : lock_count; }
}  // namespace sw
