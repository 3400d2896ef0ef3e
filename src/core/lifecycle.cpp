#include "core/lifecycle.h"

#include <atomic>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "core/boundary_guard.h"
#include "core/detail_error.h"
#include "core/log.h"
#include "core/settings.h"
#include "sealwire.h"
#include "tls/client_trust.h"
#include "tls/key_log.h"
#include "transport/tls_session_cache.h"
#include "zrt/zrt.h"

namespace sw {
namespace {

#if defined(_WIN32)
// The OpenSSL inside the DLL reads no configuration file, even one an
// administrator put in its compiled-in folder. On Linux the host shares the
// system OpenSSL and its administrator's configuration, which stays.
// Nor does it put its clean-up on the C runtime's exit list: the DLL is
// never unloaded, and at the end of the process the clean-up would take
// locks of threads the system has already ended.
constexpr uint64_t kWindowsOnly = OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT;
#else
constexpr uint64_t kWindowsOnly = 0;
#endif

// Built when the library is loaded, destroyed when it is unloaded.
std::mutex init_lock;
int initCount = 0;
std::atomic<int> setup_flag{0};

}  // namespace

bool setup_done() { return setup_flag.load(std::memory_order_acquire) != 0; }

}  // namespace sw

using namespace sw;

// A log callback that starts or stops the library would wait for the lock
// the line it hears is logged under.
static bool refused_in_callback(const char *function) {
    if (!log_in_callback()) return false;
    SW_LOG_ERROR(function, "%s called from inside the log callback: refused", function);
    return true;
}

extern "C" SEALWIRE_API void SEALWIRE_CALL ssl_init(void) try {
    if (refused_in_callback(__func__)) return;
    std::lock_guard<std::mutex> guard(init_lock);
    if (!setup_done()) {
        start_log_settings();  // the log's level and output, for every line from here on
        // The error texts for the log lines; OpenSSL 3 locks itself and adds
        // its algorithms on its own. The result is ignored.
        OPENSSL_init_ssl(
            kWindowsOnly | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
            nullptr);
        ZRT_InitEx();
        if (!create_detail_slots()) {
            SW_LOG_ERROR(__func__, "ZRT_ThreadTls_Create failed");
            return;
        }
        start_other_settings();  // the key log and the TLS policy
        setup_flag.store(1, std::memory_order_release);
    }
    ++initCount;
    SW_LOG_INFO(__func__, "sealwire dll init success. initCount:%d", initCount);
} catch (...) {
    sw::failed_at_boundary(__func__);
}

extern "C" SEALWIRE_API void SEALWIRE_CALL ssl_uninit(void) try {
    if (refused_in_callback(__func__)) return;
    std::lock_guard<std::mutex> guard(init_lock);
    if (initCount > 1) {
        --initCount;
        SW_LOG_INFO(__func__, "sealwire dll fini success. initCount:%d", initCount);
        return;
    }
    if (setup_done()) {
        setup_flag.store(0, std::memory_order_release);
        stop_settings();  // values set from here on wait for the next start
        // The modules that keep process-wide OpenSSL state, from the top
        // down: the exchange's context and sessions, the parsed roots, the
        // key log. Each takes only its own lock here, and none of them ever
        // takes the init lock, so no lock order can be broken.
        stop_exchange_tls();
        stop_client_trust();
        stop_key_log();  // contexts still alive write nothing more
        ZRT_FiniEx();
    }
    initCount = 0;
    SW_LOG_INFO(__func__, "sealwire dll fini success. initCount:%d", initCount);
    log_report_lost_lines(__func__);
} catch (...) {
    sw::failed_at_boundary(__func__);
}
