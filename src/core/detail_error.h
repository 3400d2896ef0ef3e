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

// The detail text: the calling thread's last failure as one line, for
// ssl_get_detail_text. Every set_detail_error above writes a text from the
// code and the numbers; the set_detail_failure forms write the step's own.
// Only failures write it, so the success path never touches it. Kept in a
// buffer of the thread's own, made at its first failure; a text longer
// than the buffer is cut.
constexpr int kDetailTextSize = 1024;

// The triple and a text of the caller's.
void set_detail_failure(int error_code, int ssl_error, int system_error, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 4, 5)))
#endif
    ;
// The triple, and the code's own words followed by ": reason" when reason
// is not empty (an OpenSSL reason, a refusal's why).
void set_detail_error_why(int error_code, int ssl_error, int system_error, const char *reason);
// Puts the words before the thread's text, so that a step deep inside an
// exchange names the device the exchange was with: "sending to 10.0.0.5:80: ".
void prefix_detail_text(const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
// Only the text, keeping the triple: a failure found before the library is
// started (ssl_set_option before ssl_init) is still told.
void set_detail_text(const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
void clear_detail_text();
// Copies the text, NUL-terminated and cut to len - 1 bytes, and returns
// the length of all of it (0 when the thread has no failure).
int copy_detail_text(char *buf, int len);

}  // namespace sw
