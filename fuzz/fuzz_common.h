// Shared by the fuzz targets: start-up and a check that survives NDEBUG.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "sealwire.h"

// A broken promise of the library is a finding: stop with a message so the
// fuzzer saves the input.
#define FUZZ_CHECK(cond)                                                        \
    do {                                                                        \
        if (!(cond)) {                                                          \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
                         #cond);                                                \
            std::abort();                                                       \
        }                                                                       \
    } while (0)

// The body key of the seeds; 32 characters serve every AES key length.
constexpr const char *kFuzzKey = "0123456789abcdefghijklmnopqrstuv";

inline void fuzz_start_library() {
    static bool started = false;
    if (!started) {
        ssl_init();
        started = true;
    }
}
