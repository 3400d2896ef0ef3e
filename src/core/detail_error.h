// The per-thread detail error: (error_code, ssl_error, system_error) kept in
// three runtime thread-local slots that ssl_init creates.
#pragma once

#include <cstdint>

namespace sw {

// Slot numbers; ZRT_TLS_INVALID while the slots do not exist.
extern uint32_t g_slot_error_code;
extern uint32_t g_slot_system_error;
extern uint32_t g_slot_ssl_error;

// Stores the triple for the calling thread; does nothing while any slot is
// missing (before ssl_init, after a failed set-up or the last ssl_uninit).
void set_detail_error(int error_code, int ssl_error, int system_error);

// Codes that carry only the system error: (code, 0, last system error).
// Only where the step that failed has just set the system error.
void set_detail_error_sys(int error_code);

// The calling thread's triple; false (and nothing written) while any slot
// is missing.
bool get_detail_error(int *error_code, int *ssl_error, int *system_error);

// The OpenSSL entry of one failure: the oldest entry of the thread's error
// queue, read once. The rest of the queue is dropped, so that a later
// failure never reports this one's entries.
unsigned long take_queue_entry();

}  // namespace sw
