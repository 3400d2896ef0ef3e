// What a Windows process holds, as the tests of leaks measure it: committed
// private memory, free thread-local slots and open handles.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace wintest {

// Under Wine, GetProcessMemoryInfo's PrivateUsage reads 0: walk the address
// space instead and add up the committed private regions.
inline size_t committed_private_bytes() {
    size_t total = 0;
    MEMORY_BASIC_INFORMATION info;
    const char *at = nullptr;
    while (VirtualQuery(at, &info, sizeof info) == sizeof info) {
        if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE) total += info.RegionSize;
        const char *next = static_cast<const char *>(info.BaseAddress) + info.RegionSize;
        if (next <= at) break;
        at = next;
    }
    return total;
}

// The thread-local slots still to be had: taken one by one until the
// system has none left (1088 at most), then all given back.
inline int free_tls_slots() {
    std::vector<DWORD> taken;
    taken.reserve(1100);
    for (int i = 0; i < 1100; ++i) {
        const DWORD slot = TlsAlloc();
        if (slot == TLS_OUT_OF_INDEXES) break;
        taken.push_back(slot);
    }
    for (DWORD slot : taken) TlsFree(slot);
    return static_cast<int>(taken.size());
}

// Open handles of the process. GetProcessHandleCount says 0 under Wine, so
// the handle values are tried one by one (handles are multiples of 4; the
// first 16384 are looked at).
inline long open_handles() {
    long count = 0;
    for (uintptr_t value = 4; value < 0x10000; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++count;
    }
    return count;
}

}  // namespace wintest
