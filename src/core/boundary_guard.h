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
