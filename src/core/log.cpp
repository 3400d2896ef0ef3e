#include "core/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <mutex>
#include <thread>

#include "core/boundary_guard.h"
#include "core/no_destructor.h"

namespace sw {

int current_pid() { return ZRT_GetPid(); }

std::atomic<LogLevel> g_log_level{LogLevel::info};

namespace {

struct LogOutput {
    LogLevel level = LogLevel::info;
    LogChannel channel = LogChannel::platform;
    ZRT_File file = ZRT_FILE_INVALID;
};
LogOutput g_output;  // changed only between begin_change and end_change
// Lines the log file did not take since the last report.
std::atomic<unsigned long> g_lost_lines{0};

// Keeps the output from changing (and its file from being closed) while
// lines are written. Lines come from every exchange of every thread and the
// output changes only when the library starts or is unloaded, so a line
// counts itself in one of several counters of their own cache lines, picked
// by its stack address, rather than in one word all threads would write. A
// change waits until every counter is zero; a line that finds one under way
// waits for its end on the change's mutex.
class OutputGate {
public:
    // The counter the line was counted in, for leave().
    std::atomic<int> &enter() {
        for (;;) {
            std::atomic<int> &count = counter_of_caller();
            count.fetch_add(1, std::memory_order_seq_cst);
            if (!changing_.load(std::memory_order_seq_cst)) return count;
            count.fetch_sub(1, std::memory_order_release);
            std::lock_guard<std::mutex> wait_for_change(change_);
        }
    }
    void leave(std::atomic<int> &count) { count.fetch_sub(1, std::memory_order_release); }

    // Waits until no line is being written; the next ones wait for end_change().
    void begin_change() {
        change_.lock();
        changing_.store(true, std::memory_order_seq_cst);
        for (const Counter &c : counters_)
            while (c.lines.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    }
    void end_change() {
        changing_.store(false, std::memory_order_release);
        change_.unlock();
    }

private:
    static constexpr int kCounterBits = 4;
    struct alignas(64) Counter {
        std::atomic<int> lines{0};
    };

    std::atomic<int> &counter_of_caller() {
        const int here = 0;
        // Threads' stacks lie far apart; the multiplier spreads the bits above
        // the page over the counters.
        const uint64_t page = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&here)) >> 12;
        return counters_[(page * 0x9E3779B97F4A7C15u) >> (64 - kCounterBits)].lines;
    }

    Counter counters_[1 << kCounterBits];
    std::atomic<bool> changing_{false};
    std::mutex change_;
};

// Built in static storage and never destroyed: lines may be logged from
// other objects' destructors, and the heap stays untouched.
OutputGate &output_gate() {
    static NoDestructor<OutputGate> gate;
    return *gate;
}

class LineScope {
public:
    LineScope() : count_(output_gate().enter()) {}
    ~LineScope() { output_gate().leave(count_); }
    LineScope(const LineScope &) = delete;
    LineScope &operator=(const LineScope &) = delete;

private:
    std::atomic<int> &count_;
};

// Closes the log file when the library is unloaded; later lines go to the
// platform channel.
struct FileCloser {
    ~FileCloser() { log_set_output(g_output.level, LogChannel::platform, ZRT_FILE_INVALID); }
} file_closer;

// The host's callback. fn and user change only inside the callback gate's
// change, while no call is under way; has_callback lets a line skip the
// gate when none is set.
struct HostCallback {
    std::atomic<bool> has_callback{false};
    std::atomic<ssl_log_fn> fn{nullptr};
    std::atomic<void *> user{nullptr};
};
HostCallback g_callback;

OutputGate &callback_gate() {
    static NoDestructor<OutputGate> gate;
    return *gate;
}

// How deep the calling thread is in callbacks: a line a callback causes is
// already counted in the gate by the call it comes from.
uint32_t callback_depth_slot() {
    static const uint32_t slot = ZRT_ThreadTls_Create();
    return slot;
}
intptr_t callback_depth() {
    const uint32_t slot = callback_depth_slot();
    return slot == ZRT_TLS_INVALID ? 0
                                   : reinterpret_cast<intptr_t>(ZRT_ThreadTls_GetValue(slot));
}
void set_callback_depth(intptr_t depth) {
    const uint32_t slot = callback_depth_slot();
    if (slot != ZRT_TLS_INVALID) ZRT_ThreadTls_SetValue(slot, reinterpret_cast<void *>(depth));
}

// Hands the message to the callback; false when none is set (the line goes
// to the output).
bool deliver_to_callback(int level, const char *function, int line, const char *message) {
    const intptr_t depth = callback_depth();
    OutputGate &gate = callback_gate();
    std::atomic<int> *counted = depth == 0 ? &gate.enter() : nullptr;
    const ssl_log_fn fn = g_callback.fn.load(std::memory_order_acquire);
    if (fn != nullptr) {
        set_callback_depth(depth + 1);
        fn(g_callback.user.load(std::memory_order_acquire), level, function, line, message);
        set_callback_depth(depth);
    }
    if (counted != nullptr) gate.leave(*counted);
    return fn != nullptr;
}

}  // namespace

void log_set_output(LogLevel level, LogChannel channel, ZRT_File file) {
    ZRT_File old;
    {
        OutputGate &gate = output_gate();
        gate.begin_change();
        old = g_output.file;
        g_output.level = level;
        g_log_level.store(level, std::memory_order_relaxed);
        g_output.channel = channel == LogChannel::file && file == ZRT_FILE_INVALID
                               ? LogChannel::platform
                               : channel;
        g_output.file = channel == LogChannel::file ? file : ZRT_FILE_INVALID;
        gate.end_change();
    }
    if (old != ZRT_FILE_INVALID && old != file) ZRT_CloseFile(old);
}

void log_report_lost_lines(const char *function) {
    const unsigned long lost = g_lost_lines.exchange(0, std::memory_order_relaxed);
    if (lost == 0) return;
    // On the debugger channel: the file is what lost them.
    char line[256];
    const int n = std::snprintf(line, sizeof line,
                                SW_LOG_PREFIX_ERROR "%lu log lines could not be written to the log "
                                                    "file\n",
                                current_pid(), function, __LINE__, lost);
    if (n > 0 && static_cast<size_t>(n) < sizeof line) ZRT_DebugOutput(line, static_cast<size_t>(n));
}

bool log_in_callback() { return callback_depth() != 0; }

bool log_set_callback(ssl_log_fn fn, void *user) {
    if (log_in_callback()) return false;
    OutputGate &gate = callback_gate();
    gate.begin_change();
    g_callback.fn.store(fn, std::memory_order_release);
    g_callback.user.store(user, std::memory_order_release);
    g_callback.has_callback.store(fn != nullptr, std::memory_order_release);
    gate.end_change();
    return true;
}

bool log_writes_info() { return g_log_level.load(std::memory_order_relaxed) == LogLevel::info; }

void write_log_line(LogSeverity severity, const char *function, int line, const char *fmt, ...) {
    const ZRT_SystemErrorKeeper keep_errors;
    char buf[kLogLineSize];
    const size_t room = sizeof buf - 1;  // keep one byte for the line feed
    if (g_callback.has_callback.load(std::memory_order_acquire) &&
        level_takes(g_log_level.load(std::memory_order_relaxed), severity)) {
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(buf, room, fmt, ap);  // bounded: a long message is cut
        va_end(ap);
        if (deliver_to_callback(severity == LogSeverity::error ? SSL_LOG_ERROR : SSL_LOG_INFO,
                                function, line, buf))
            return;
    }
    {
        const LineScope scope;
        const LogOutput &out = g_output;
        if (level_takes(out.level, severity)) {
            int n = std::snprintf(buf, room,
                                  severity == LogSeverity::error ? SW_LOG_PREFIX_ERROR
                                                                 : SW_LOG_PREFIX_INFO,
                                  current_pid(), function, line);
            size_t len = n < 0 ? 0 : (static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1);
            va_list ap;
            va_start(ap, fmt);
            n = std::vsnprintf(buf + len, room - len, fmt, ap);  // bounded: a long line is cut
            va_end(ap);
            if (n > 0) len += static_cast<size_t>(n) < room - len ? static_cast<size_t>(n) : room - len - 1;
            buf[len++] = '\n';
            buf[len] = '\0';
            // One call per finished line, so that lines of different threads
            // (and, in a file, of different processes) never mix.
            switch (out.channel) {
            case LogChannel::platform: ZRT_DebugOutput(buf, len); break;
            case LogChannel::file:
                if (!ZRT_AppendLine(out.file, buf, len))
                    g_lost_lines.fetch_add(1, std::memory_order_relaxed);
                break;
            case LogChannel::syslog:
                ZRT_Syslog(severity == LogSeverity::error, buf, len);
                break;
            }
        }
    }
}

}  // namespace sw

extern "C" SEALWIRE_API int SEALWIRE_CALL ssl_set_log_callback(ssl_log_fn fn, void *user) try {
    if (!sw::log_set_callback(fn, user)) {
        SW_LOG_ERROR(__func__, "ssl_set_log_callback called from inside the log callback: refused");
        return -1;
    }
    return 0;
} catch (...) {
    return sw::failed_at_boundary(__func__, -1);
}
