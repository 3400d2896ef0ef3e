// Live heap of the whole test process (library, OpenSSL, C++ runtime), for
// checks that a run of calls gives back everything it took.
#pragma once

namespace testsupport {

struct Heap {
    long long blocks = 0;  // 0 under the sanitizers, which give bytes only
    long long bytes = 0;
};

// Under ASan or TSan, the sanitizer allocator's live bytes. Otherwise every
// block taken through OpenSSL's allocator and C++ new, counted as it is
// taken and given back (glibc's mallinfo counts its per-thread caches as in
// use and drifts). Linking this file replaces the global operator new.
Heap live_heap();
// False when OpenSSL had allocated before the counters could be installed.
bool heap_counting_works();

}  // namespace testsupport
