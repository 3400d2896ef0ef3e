/*
 * Keeps a table of system mutexes, which a callback locks or unlocks by index between setup and
 * cleanup.
 */
#include "core/ssl_thread_locking.h"

#include <openssl/crypto.h>

#include "zrt/zrt.h"

namespace {

ZRT_OsMutex *lock_table = nullptr;
int lock_count = 0;

}  // namespace

void ssl_locking_callback(int lock_mode, int lock_index, const char * /*file*/, int /*line*/) {
    // An entry without a mutex is skipped, for lock and unlock alike.
    if (lock_index < 0 || lock_index >= lock_count || lock_table[lock_index] == nullptr) return;
    if (lock_mode & CRYPTO_LOCK) ZRT_OsMutexLock(lock_table[lock_index]);
    else ZRT_OsMutexUnlock(lock_table[lock_index]);
}

void ssl_thread_locking_setup() {
    const int n = CRYPTO_num_locks();
    lock_table = static_cast<ZRT_OsMutex *>(
        OPENSSL_malloc(static_cast<size_t>(n) * sizeof(ZRT_OsMutex)));
    if (lock_table == nullptr) return;
    // The loop counts in lock_count itself, so the count covers only entries already filled.
    for (lock_count = 0; lock_count < n; ++lock_count) lock_table[lock_count] = ZRT_OsMutexCreate();
    CRYPTO_set_locking_callback(ssl_locking_callback);
}

void ssl_thread_locking_cleanup() {
    CRYPTO_set_locking_callback(nullptr);
    for (int i = 0; i < lock_count; ++i) ZRT_OsMutexClose(lock_table[i]);
    OPENSSL_free(lock_table);
    lock_table = nullptr;
    // With a count of 0 the callback returns before it reads the table.
    lock_count = 0;
}
