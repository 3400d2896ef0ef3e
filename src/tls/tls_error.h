// OpenSSL's reason texts, and the one report of a TLS failure.
#pragma once

#include <openssl/err.h>

#include "core/detail_error.h"
#include "core/log.h"

namespace sw {

// OpenSSL's reason text for an error-queue code, "" when it has none.
inline const char *reason_text(unsigned long code) {
    const char *text = ERR_reason_error_string(code);
    return text != nullptr ? text : "";
}

// What a failed TLS step left on the thread's error queue, read once.
struct TlsQueue {
    unsigned long first = 0;  // the oldest entry: the one the line and the detail error name
    unsigned long next = 0;   // the entry after it, 0 when there is none
    unsigned long last = 0;   // the newest entry (first when there is one only)
    int entry() const { return static_cast<int>(first); }
    const char *reason() const { return reason_text(first); }
};

// Reads the queue and empties it, so that a later failure on this thread
// never reports these entries.
inline TlsQueue take_tls_queue() {
    TlsQueue q;
    q.last = ERR_peek_last_error();
    q.first = ERR_get_error();
    q.next = ERR_peek_error();
    ERR_clear_error();
    return q;
}

// The one report of a failed TLS step: takes the queue once, lines(queue)
// writes the step's log lines and returns the number the detail error
// carries beside code (the entry, or the SSL_get_error value a line names),
// then leaves the detail error and its text (with OpenSSL's reason), so
// that the lines and the detail name the same entry. Returns the entry.
template <typename Lines>
unsigned long report_tls_failure_as(int code, int system_error, Lines &&lines) {
    const TlsQueue queue = take_tls_queue();
    const int value = lines(queue);
    set_detail_error_why(code, value, system_error, queue.reason());
    return queue.first;
}

// The common case: "<what> failed! Error:<reason>" under function.
// Its detail text is "<what> failed: <reason>".
inline unsigned long report_tls_failure(const char *function, const char *what, int code,
                                        int system_error = 0) {
    const char *reason = "";
    const unsigned long entry = report_tls_failure_as(code, system_error, [&](const TlsQueue &q) {
        SW_LOG_ERROR(function, "%s failed! Error:%s", what, q.reason());
        reason = q.reason();
        return q.entry();
    });
    if (reason[0] != '\0') set_detail_text("%s failed: %s", what, reason);
    else if (system_error != 0) set_detail_text("%s failed (system error %d)", what, system_error);
    else set_detail_text("%s failed", what);
    return entry;
}

}  // namespace sw
