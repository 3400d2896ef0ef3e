#include "core/detail_error.h"

#include <cstdint>

#include <openssl/err.h>

#include "core/boundary_guard.h"
#include "core/lifecycle.h"
#include "core/log.h"
#include "sealwire.h"
#include "zrt/zrt.h"

namespace sw {

uint32_t g_slot_error_code = ZRT_TLS_INVALID;
uint32_t g_slot_system_error = ZRT_TLS_INVALID;
uint32_t g_slot_ssl_error = ZRT_TLS_INVALID;

namespace {
void *to_slot_value(int v) { return reinterpret_cast<void *>(static_cast<intptr_t>(v)); }
int from_slot_value(void *p) {
    return static_cast<int>(static_cast<int32_t>(reinterpret_cast<intptr_t>(p)));
}
}  // namespace

void set_detail_error(int error_code, int ssl_error, int system_error) {
    if (g_slot_error_code == ZRT_TLS_INVALID || g_slot_system_error == ZRT_TLS_INVALID ||
        g_slot_ssl_error == ZRT_TLS_INVALID)
        return;
    ZRT_ThreadTls_SetValue(g_slot_error_code, to_slot_value(error_code));
    ZRT_ThreadTls_SetValue(g_slot_ssl_error, to_slot_value(ssl_error));
    ZRT_ThreadTls_SetValue(g_slot_system_error, to_slot_value(system_error));
}

void set_detail_error_sys(int error_code) {
    set_detail_error(error_code, 0, ZRT_GetSystemLastError());
}

bool get_detail_error(int *error_code, int *ssl_error, int *system_error) {
    if (g_slot_error_code == ZRT_TLS_INVALID || g_slot_system_error == ZRT_TLS_INVALID ||
        g_slot_ssl_error == ZRT_TLS_INVALID)
        return false;
    *error_code = from_slot_value(ZRT_ThreadTls_GetValue(g_slot_error_code));
    *ssl_error = from_slot_value(ZRT_ThreadTls_GetValue(g_slot_ssl_error));
    *system_error = from_slot_value(ZRT_ThreadTls_GetValue(g_slot_system_error));
    return true;
}

unsigned long take_queue_entry() {
    const unsigned long entry = ERR_get_error();
    ERR_clear_error();
    return entry;
}

}  // namespace sw

extern "C" SEALWIRE_API void SEALWIRE_CALL SetLastDetailError(int error_code, int ssl_error,
                                                              int system_error) try {
    sw::set_detail_error(error_code, ssl_error, system_error);
} catch (...) {
    sw::failed_at_boundary("SetLastDetailError");
}

extern "C" SEALWIRE_API int SEALWIRE_CALL ssl_get_detail_error(int *error_code, int *ssl_error,
                                                               int *system_error) try {
    if (!sw::setup_done()) {
        SW_LOG_ERROR("ssl_get_detail_error", "dll not init");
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
    return sw::failed_at_boundary("ssl_get_detail_error", -1);
}
