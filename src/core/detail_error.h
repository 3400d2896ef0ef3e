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
void set_detail_error_sys(int error_code);

// Codes that carry the next entry of OpenSSL's error queue and the system
// error: (code, ERR_get_error(), last system error), the system error read
// first so that nothing the queue read does can change it.
void set_detail_error_queue(int error_code);

}  // namespace sw
