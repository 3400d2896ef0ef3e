#include "core/detail_error.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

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

// The thread's text and the start it was written under.
struct DetailText {
    int start = 0;
    int len = 0;
    char text[kDetailTextSize] = {};
};

void free_detail_text(void *p) { delete static_cast<DetailText *>(p); }

// Made at the first failure of any thread; lives as long as the library is
// loaded, a thread's text until the thread ends.
class DetailTextSlot {
public:
    DetailTextSlot() : slot_(ZRT_ThreadTls_CreateOwned(free_detail_text)) {}
    ~DetailTextSlot() {
        if (slot_ == ZRT_TLS_INVALID) return;
        free_detail_text(ZRT_ThreadTls_GetValue(slot_));
        ZRT_ThreadTls_SetValue(slot_, nullptr);
        ZRT_ThreadTls_Destroy(slot_);
    }
    DetailTextSlot(const DetailTextSlot &) = delete;
    DetailTextSlot &operator=(const DetailTextSlot &) = delete;

    // The calling thread's text when it has one.
    DetailText *find() const {
        return slot_ == ZRT_TLS_INVALID ? nullptr
                                        : static_cast<DetailText *>(ZRT_ThreadTls_GetValue(slot_));
    }
    // Made at the thread's first failure; null without memory.
    DetailText *mine() {
        DetailText *t = find();
        if (t != nullptr || slot_ == ZRT_TLS_INVALID) return t;
        t = new (std::nothrow) DetailText;
        if (t != nullptr && ZRT_ThreadTls_SetValue(slot_, t) != 0) {
            delete t;
            t = nullptr;
        }
        return t;
    }

private:
    const uint32_t slot_;
};

DetailTextSlot &detail_text_slot() {
    static DetailTextSlot slot;
    return slot;
}

// A text of an earlier start reads as none, as the triple does.
DetailText *current_text() {
    DetailText *t = detail_text_slot().find();
    return t != nullptr && t->start == current_start.load(std::memory_order_relaxed) ? t : nullptr;
}

void write_text_v(const char *prefix, const char *fmt, va_list ap) noexcept {
    const ZRT_SystemErrorKeeper keep_errors;
    DetailText *t = detail_text_slot().mine();
    if (t == nullptr) return;
    char buf[kDetailTextSize];
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    if (n < 0) n = 0;
    size_t len = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
    if (prefix != nullptr) {  // the old text after the new words
        const size_t rest = std::strlen(prefix);
        const size_t room = sizeof buf - 1 - len;
        std::memcpy(buf + len, prefix, rest < room ? rest : room);
        len += rest < room ? rest : room;
    }
    buf[len] = '\0';
    std::memcpy(t->text, buf, len + 1);
    t->len = static_cast<int>(len);
    t->start = current_start.load(std::memory_order_relaxed);
}

void write_text(const char *fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    write_text_v(nullptr, fmt, ap);
    va_end(ap);
}

// What the code's step is, in the words of the text.
const char *code_words(int code) {
    switch (code) {
    case SSL_DETAIL_BASE64: return "Base64 text cannot be decoded";
    case SSL_DETAIL_SOCKET: return "socket cannot be created";
    case SSL_DETAIL_CONNECT: return "TCP connect failed";
    case SSL_DETAIL_SEND: return "send failed";
    case SSL_DETAIL_RECV: return "receive failed or the connection was closed";
    case SSL_DETAIL_WAIT: return "wait for the socket failed";
    case SSL_DETAIL_NOT_READY: return "socket not ready after the wait";
    case SSL_DETAIL_TLS_ALLOC: return "TLS set-up failed";
    case SSL_DETAIL_CTX_NEW: return "SSL_CTX_new failed";
    case SSL_DETAIL_SSL_NEW: return "SSL_new failed";
    case SSL_DETAIL_SET_FD: return "SSL_set_fd failed";
    case SSL_DETAIL_HANDSHAKE: return "TLS handshake failed";
    case SSL_DETAIL_TLS_WRITE: return "TLS write failed";
    case SSL_DETAIL_TLS_READ: return "TLS read failed or the peer closed";
    case SSL_DETAIL_ARGUMENT: return "an argument was refused";
    case SSL_DETAIL_ENCODE: return "request body cannot be encoded";
    case SSL_DETAIL_NOMEM: return "no memory";
    case SSL_DETAIL_HEAD: return "reply head refused (magic or length)";
    case SSL_DETAIL_DECODE: return "reply body cannot be decoded";
    case SSL_DETAIL_ROOM: return "reply longer than the room given for it";
    default: return "failure";
    }
}

void write_code_text(int code, int ssl_error, int system_error, const char *reason) noexcept {
    char numbers[64] = "";
    if (system_error == ZRT_ERR_TIMEDOUT)
        std::snprintf(numbers, sizeof numbers, " (timed out, %d)", system_error);
    else if (system_error != 0)
        std::snprintf(numbers, sizeof numbers, " (system error %d)", system_error);
    else if (ssl_error != 0)
        std::snprintf(numbers, sizeof numbers, " (%d)", ssl_error);
    const bool has_reason = reason != nullptr && reason[0] != '\0';
    write_text("%s%s%s%s", code_words(code), has_reason ? ": " : "", has_reason ? reason : "",
               numbers);
}

void store_triple(int error_code, int ssl_error, int system_error) {
    ZRT_ThreadTls_SetValue(slot_error_code, to_slot_value(error_code));
    ZRT_ThreadTls_SetValue(slot_ssl_error, to_slot_value(ssl_error));
    ZRT_ThreadTls_SetValue(slot_system_error, to_slot_value(system_error));
    ZRT_ThreadTls_SetValue(slot_start,
                           to_slot_value(current_start.load(std::memory_order_relaxed)));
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
    store_triple(error_code, ssl_error, system_error);
    write_code_text(error_code, ssl_error, system_error, nullptr);
}

void set_detail_error_why(int error_code, int ssl_error, int system_error, const char *reason) {
    if (!setup_done()) return;
    store_triple(error_code, ssl_error, system_error);
    write_code_text(error_code, ssl_error, system_error, reason);
}

void set_detail_failure(int error_code, int ssl_error, int system_error, const char *fmt, ...) {
    if (!setup_done()) return;
    store_triple(error_code, ssl_error, system_error);
    va_list ap;
    va_start(ap, fmt);
    write_text_v(nullptr, fmt, ap);
    va_end(ap);
}

void set_detail_text(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    write_text_v(nullptr, fmt, ap);
    va_end(ap);
}

void prefix_detail_text(const char *fmt, ...) {
    const DetailText *t = current_text();
    if (t == nullptr) return;  // nothing to say where of
    char old[kDetailTextSize];
    std::memcpy(old, t->text, static_cast<size_t>(t->len) + 1);
    va_list ap;
    va_start(ap, fmt);
    write_text_v(old, fmt, ap);
    va_end(ap);
}

void clear_detail_text() {
    DetailText *t = detail_text_slot().find();
    if (t == nullptr) return;
    t->len = 0;
    t->text[0] = '\0';
}

int copy_detail_text(char *buf, int len) {
    const DetailText *t = current_text();
    const int have = t != nullptr ? t->len : 0;
    if (len <= 0) return have;
    const int n = have < len - 1 ? have : len - 1;
    if (n > 0) std::memcpy(buf, t->text, static_cast<size_t>(n));
    buf[n] = '\0';
    return have;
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
    sw::clear_detail_text();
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

extern "C" SEALWIRE_API int SEALWIRE_CALL ssl_get_detail_text(char *buf, int len) try {
    if (len < 0 || (buf == nullptr && len > 0)) return sw::refuse(__func__, -1);
    return sw::copy_detail_text(buf, len);
} catch (...) {
    return sw::failed_at_boundary(__func__, -1);
}
