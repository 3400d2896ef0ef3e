// OpenSSL's reason text for an error-queue code, "" when it has none.
#pragma once

#include <openssl/err.h>

namespace sw {

inline const char *reason_text(unsigned long code) {
    const char *text = ERR_reason_error_string(code);
    return text != nullptr ? text : "";
}

}  // namespace sw
