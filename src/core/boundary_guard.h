// The boundary of the library: no exception leaves an export. Every export
// is written one way (docs/ARCHITECTURE.md, "Adding an export"):
//
//   extern "C" SEALWIRE_API int SEALWIRE_CALL ssl_x(void *h, const char *arg) try {
//       Thing *thing = sw::live<Thing>(h, sw::HandleKind::Thing);
//       if (thing == nullptr || arg == nullptr) return sw::refuse(__func__, -1);
//       ...
//   } catch (...) {
//       return sw::failed_at_boundary(__func__, -1);
//   }
//
// __func__ is the export's own name, the log's function field, in the body
// and in the handler.
//
// Anything thrown becomes the export's failure value and one line:
// "Failed to allocate memory" for std::bad_alloc, "<export> internal error"
// for anything else, so that a fault of the library is never taken for a
// full heap. A try block costs nothing on the path where nothing is thrown.
#pragma once

#include <new>

#include "core/log.h"

namespace sw {

// Called only from a handler: tells the exception under way.
inline void failed_at_boundary(const char *function) noexcept {
    try {
        throw;
    } catch (const std::bad_alloc &) {
        SW_LOG_NOMEM(function);
    } catch (...) {
        SW_LOG_ERROR(function, "%s internal error", function);
    }
}

template <typename Result>
Result failed_at_boundary(const char *function, Result failure) noexcept {
    failed_at_boundary(function);
    return failure;
}

// A refused argument: the export's "<name> parameter error" line and its
// failure value; nothing behind the arguments is touched. An input too large
// for its result to be counted in an int is refused the same way: the
// argument fails, not memory.
template <typename Result>
Result refuse(const char *function, Result failure) {
    SW_LOG_PARAM_ERROR(function);
    return failure;
}

}  // namespace sw
