// The per-thread detail error: (error_code, ssl_error, system_error) kept in
// runtime thread-local slots that the first ssl_init creates.
#pragma once

#include <cstdint>

namespace sw {

// Creates the slots at the first full start (they are never deleted) and
// marks a new start, whose threads all read (0, 0, 0) until they store a
// triple. False when the slots cannot be made. Called under the start lock.
bool create_detail_slots();

// Stores the triple for the calling thread; does nothing while the library
// is not started (before ssl_init, after a failed set-up or the last
// ssl_uninit).
void set_detail_error(int error_code, int ssl_error, int system_error);

// Codes that carry only the system error: (code, 0, last system error).
// Only where the step that failed has just set the system error.
void set_detail_error_sys(int error_code);

// The calling thread's triple; false (and nothing written) while the
// library is not started.
bool get_detail_error(int *error_code, int *ssl_error, int *system_error);

}  // namespace sw
