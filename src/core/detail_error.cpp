#include "core/detail_error.h"

#include <atomic>
#include <cstdint>


#include "core/boundary_guard.h"
#include "core/lifecycle.h"
#include "core/log.h"
#include "sealwire.h"
#include "zrt/zrt.h"

namespace sw {

namespace {

// Made by the first start and never deleted: an exchange still running on
// another thread during the last stop keeps writing into live slots. Their
// numbers are written once, before the first start is marked done, and read
// only after a reader has seen a start done.
uint32_t slot_error_code = ZRT_TLS_INVALID;
uint32_t slot_system_error = ZRT_TLS_INVALID;
uint32_t slot_ssl_error = ZRT_TLS_INVALID;
// The start a thread's values were stored under: values of a start before
// the current one read as 0, as fresh slots would.
uint32_t slot_start = ZRT_TLS_INVALID;
std::atomic<int> current_start{0};

void *to_slot_value(int v) { return reinterpret_cast<void *>(static_cast<intptr_t>(v)); }
int from_slot_value(void *p) {
    return static_cast<int>(static_cast<int32_t>(reinterpret_cast<intptr_t>(p)));
}

}  // namespace

bool create_detail_slots() {
    uint32_t *slots[] = {&slot_error_code, &slot_system_error, &slot_ssl_error, &slot_start};
    for (uint32_t *slot : slots)
        if (*slot == ZRT_TLS_INVALID) *slot = ZRT_ThreadTls_Create();
    for (uint32_t *slot : slots)
        if (*slot == ZRT_TLS_INVALID) return false;
    // Slot values start at 0: the first start is 1.
    current_start.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void set_detail_error(int error_code, int ssl_error, int system_error) {
    if (!setup_done()) return;
    ZRT_ThreadTls_SetValue(slot_error_code, to_slot_value(error_code));
    ZRT_ThreadTls_SetValue(slot_ssl_error, to_slot_value(ssl_error));
    ZRT_ThreadTls_SetValue(slot_system_error, to_slot_value(system_error));
    ZRT_ThreadTls_SetValue(slot_start,
                           to_slot_value(current_start.load(std::memory_order_relaxed)));
}

void set_detail_error_sys(int error_code) {
    set_detail_error(error_code, 0, ZRT_GetSystemLastError());
}

bool get_detail_error(int *error_code, int *ssl_error, int *system_error) {
    if (!setup_done()) return false;
    if (from_slot_value(ZRT_ThreadTls_GetValue(slot_start)) !=
        current_start.load(std::memory_order_relaxed)) {
        *error_code = *ssl_error = *system_error = 0;
        return true;
    }
    *error_code = from_slot_value(ZRT_ThreadTls_GetValue(slot_error_code));
    *ssl_error = from_slot_value(ZRT_ThreadTls_GetValue(slot_ssl_error));
    *system_error = from_slot_value(ZRT_ThreadTls_GetValue(slot_system_error));
    return true;
}

}  // namespace sw

extern "C" SEALWIRE_API void SEALWIRE_CALL SetLastDetailError(int error_code, int ssl_error,
                                                              int system_error) try {
    sw::set_detail_error(error_code, ssl_error, system_error);
} catch (...) {
    sw::failed_at_boundary(__func__);
}

extern "C" SEALWIRE_API int SEALWIRE_CALL ssl_get_detail_error(int *error_code, int *ssl_error,
                                                               int *system_error) try {
    if (!sw::setup_done()) {
        SW_LOG_ERROR(__func__, "dll not init");
        return -1;
    }
    if (error_code == nullptr || ssl_error == nullptr || system_error == nullptr) return -1;
    int code = 0, ssl = 0, system = 0;
    if (!sw::get_detail_error(&code, &ssl, &system)) return -1;
    *error_code = code;
    *ssl_error = ssl;
    *system_error = system;
    return 0;
} catch (...) {
    return sw::failed_at_boundary(__func__, -1);
}
