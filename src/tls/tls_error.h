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

// A TLS step that failed: takes the thread's queue entry once (the rest is
// dropped), logs "<what> failed! Error:<reason>" under function and leaves
// the detail error (code, entry, system_error), so that the line and the
// detail name the same entry. Returns the entry.
inline unsigned long report_tls_failure(const char *function, const char *what, int code,
                                        int system_error = 0) {
    const unsigned long entry = take_queue_entry();
    SW_LOG_ERROR(function, "%s failed! Error:%s", what, reason_text(entry));
    set_detail_error(code, static_cast<int>(entry), system_error);
    return entry;
}

}  // namespace sw
