#include "core/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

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
LogOutput g_output;  // guarded by output_lock()
// Lines the log file did not take since the last report.
std::atomic<unsigned long> g_lost_lines{0};

// Lines are written under the shared side, a new output is set under the
// exclusive side. Built in static storage and never destroyed: lines may be
// logged from other objects' destructors, and the heap stays untouched.
std::shared_mutex &output_lock() {
    static NoDestructor<std::shared_mutex> lock;
    return *lock;
}

// Closes the log file when the library is unloaded; later lines go to the
// platform channel.
struct FileCloser {
    ~FileCloser() { log_set_output(g_output.level, LogChannel::platform, ZRT_FILE_INVALID); }
} file_closer;

}  // namespace

void log_set_output(LogLevel level, LogChannel channel, ZRT_File file) {
    ZRT_File old;
    {
        std::unique_lock<std::shared_mutex> guard(output_lock());
        old = g_output.file;
        g_output.level = level;
        g_log_level.store(level, std::memory_order_relaxed);
        g_output.channel = channel == LogChannel::file && file == ZRT_FILE_INVALID
                               ? LogChannel::platform
                               : channel;
        g_output.file = channel == LogChannel::file ? file : ZRT_FILE_INVALID;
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

bool log_writes_info() {
    std::shared_lock<std::shared_mutex> guard(output_lock());
    return g_output.level == LogLevel::info;
}

}  // namespace sw

void ssl_debug_log(sw::LogSeverity severity, const char *fmt, ...) {
    const ZRT_SystemErrorKeeper keep_errors;
    {
        std::shared_lock<std::shared_mutex> guard(sw::output_lock());
        const sw::LogOutput &out = sw::g_output;
        if (sw::level_takes(out.level, severity)) {
            char buf[sw::kLogLineSize];
            const size_t room = sizeof buf - 1;  // keep one byte for the line feed
            va_list ap;
            va_start(ap, fmt);
            int n = std::vsnprintf(buf, room, fmt, ap);  // bounded: a long line is cut
            va_end(ap);
            size_t len = n < 0 ? 0 : (static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1);
            buf[len++] = '\n';
            buf[len] = '\0';
            // One call per finished line, so that lines of different threads
            // (and, in a file, of different processes) never mix.
            switch (out.channel) {
            case sw::LogChannel::platform: ZRT_DebugOutput(buf, len); break;
            case sw::LogChannel::file:
                if (!ZRT_AppendLine(out.file, buf, len))
                    sw::g_lost_lines.fetch_add(1, std::memory_order_relaxed);
                break;
            case sw::LogChannel::syslog:
                ZRT_Syslog(severity == sw::LogSeverity::error, buf, len);
                break;
            }
        }
    }
}
