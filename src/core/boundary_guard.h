// The boundary of the library: no exception leaves an export. Each export's
// body is a function-try-block whose handler is this one helper:
//
//   extern "C" ... int ssl_x(...) try {
//       ...
//   } catch (...) {
//       return sw::failed_at_boundary("ssl_x", -1);
//   }
//
// std::bad_alloc, and anything else thrown, becomes the export's failure
// value and the "Failed to allocate memory" line. A try block costs nothing
// on the path where nothing is thrown.
#pragma once

#include "core/log.h"

namespace sw {

template <typename Result>
Result failed_at_boundary(const char *function, Result failure) noexcept {
    SW_LOG_NOMEM(function);
    return failure;
}

inline void failed_at_boundary(const char *function) noexcept { SW_LOG_NOMEM(function); }

}  // namespace sw
