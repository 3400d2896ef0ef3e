// OpenSSL's thread locking: a table of operating-system mutexes behind a
// locking callback. OpenSSL 1.1 and later lock themselves: there
// CRYPTO_num_locks() is 1 and CRYPTO_set_locking_callback() does nothing,
// so the table has one entry that OpenSSL never uses.
#pragma once

void ssl_thread_locking_setup();
void ssl_thread_locking_cleanup();
void ssl_locking_callback(int lock_mode, int lock_index, const char *file, int line);
