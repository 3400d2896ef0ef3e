// The debug log: one line per event, handed over in one piece to the output
// the settings chose (by default the platform's debugger channel: standard
// error on POSIX, OutputDebugStringA on Windows). Use the SW_LOG_* macros;
// nothing else formats the prefix.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "sealwire.h"
#include "zrt/zrt.h"

namespace sw {

// Bytes per line, line feed and terminating zero included.
constexpr int kLogLineSize = 10240;

int current_pid();

enum class LogSeverity { info, error };

// Which lines are written: all, ERROR lines only, none.
enum class LogLevel { info, error, off };
// Where they go.
enum class LogChannel { platform, file, syslog };

// The level as log_set_output set it last, read without the output's lock.
extern std::atomic<LogLevel> g_log_level;

// True when lines of this severity are written. The macros below ask first,
// so that a line filtered out is neither formatted nor reads the process id.
inline bool level_takes(LogLevel level, LogSeverity severity) {
    return level == LogLevel::info || (level == LogLevel::error && severity == LogSeverity::error);
}
inline bool log_wanted(LogSeverity severity) {
    return level_takes(g_log_level.load(std::memory_order_relaxed), severity);
}

// Replaces the level and the output of every following line, and takes
// over file (for LogChannel::file); a file set before is closed.
void log_set_output(LogLevel level, LogChannel channel, ZRT_File file);

// Whether INFO lines are written: work done only for such a line can be
// skipped when they are not.
bool log_writes_info();

// Lines the log file did not take (a full disk): when there were any since
// the last report, one ERROR line on the debugger channel says how many.
// The last ssl_uninit calls it.
void log_report_lost_lines(const char *function);

class SettingValues;

// SEALWIRE_LOG and SEALWIRE_LOG_FILE (log_settings.cpp): the checks of a
// value ssl_set_option is given (false with the words of its refusal), and
// the output built from the values; a value of the environment that cannot
// be used keeps the default and adds a line to *lines.
bool check_log_level_setting(const std::string &value, const SettingValues &now, std::string *why);
bool check_log_file_setting(const std::string &value, const SettingValues &now, std::string *why);
void log_apply_settings(const SettingValues &values, std::vector<std::string> *lines);

// The host's callback (ssl_set_log_callback): while one is set, every line
// the level lets through goes to it, on the thread that logs, instead of
// the output. Null gives the output back; a change waits until no call of
// the old callback is under way. False, and nothing changed, when called
// from inside a callback (it would wait for itself).
bool log_set_callback(ssl_log_fn fn, void *user);
// True while the calling thread is inside the host's callback.
bool log_in_callback();

}  // namespace sw

namespace sw {
// One line: function and line are its fields, fmt and the arguments its
// message. The output gets the prefix before the message, a callback the
// fields apart.
void write_log_line(LogSeverity severity, const char *function, int line, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 4, 5)))
#endif
    ;
}  // namespace sw

#define SW_LOG_PREFIX_ERROR "[%d] SSL ERROR\t<%s>\t<%d>,"
#define SW_LOG_PREFIX_INFO "[%d] SSL INFO \t<%s>\t<%d>,"

// SW_LOG_ERROR("ssl_socket::ssl_recv", "SSL_read error. ERR_get_error:%d ", e);
#define SW_LOG_ERROR(function, fmt, ...)                                                          \
    do {                                                                                          \
        if (::sw::log_wanted(::sw::LogSeverity::error))                                           \
            ::sw::write_log_line(::sw::LogSeverity::error, function, __LINE__, fmt,               \
                                 ##__VA_ARGS__);                                                  \
    } while (0)
#define SW_LOG_INFO(function, fmt, ...)                                                         \
    do {                                                                                        \
        if (::sw::log_wanted(::sw::LogSeverity::info))                                          \
            ::sw::write_log_line(::sw::LogSeverity::info, function, __LINE__, fmt,              \
                                 ##__VA_ARGS__);                                                \
    } while (0)

// "<export> parameter error", the line every export writes for a bad argument.
#define SW_LOG_PARAM_ERROR(function) SW_LOG_ERROR(function, "%s parameter error", function)
// The line for an allocation that failed.
#define SW_LOG_NOMEM(function) SW_LOG_ERROR(function, "Failed to allocate memory")
