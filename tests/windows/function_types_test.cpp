// The header's function-pointer types are the exports' types under the
// Windows calling convention too (checked at compile time; see the header
// included here).
#include "export_function_types.h"  // written by the build from src/exports.txt

#include <cstddef>

// The layout of ssl_msg the DLL is built with; run_package_tests.py checks
// the same numbers with clang-cl in the MSVC ABI.
constexpr size_t kPointer = sizeof(void *);
static_assert(sizeof(ssl_msg) == 2 * kPointer + 8, "sizeof(ssl_msg): 16 on x86, 24 on x64");
static_assert(offsetof(ssl_msg, cmd) == 0, "cmd");
static_assert(offsetof(ssl_msg, buf) == kPointer, "buf");
static_assert(offsetof(ssl_msg, buf_len) == 2 * kPointer, "buf_len");
static_assert(offsetof(ssl_msg, extra) == 2 * kPointer + 4, "extra");
