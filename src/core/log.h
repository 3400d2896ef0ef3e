// The debug log: one line per event, handed to the platform's debugger
// output in one piece (standard error on POSIX, OutputDebugStringA on
// Windows). Use the SW_LOG_* macros; nothing else formats the prefix.
#pragma once

namespace sw {

// Bytes per line, line feed and terminating zero included.
constexpr int kLogLineSize = 10240;

int current_pid();

}  // namespace sw

// fmt holds the prefix and the message; the arguments are the pid, the
// function name, the line and then the message's own arguments.
void ssl_debug_log(const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

#define SW_LOG_PREFIX_ERROR "[%d] SSL ERROR\t<%s>\t<%d>,"
#define SW_LOG_PREFIX_INFO "[%d] SSL INFO \t<%s>\t<%d>,"

// SW_LOG_ERROR("ssl_socket::ssl_recv", "SSL_read error. ERR_get_error:%d ", e);
#define SW_LOG_ERROR(function, fmt, ...) \
    ssl_debug_log(SW_LOG_PREFIX_ERROR fmt, ::sw::current_pid(), function, __LINE__, ##__VA_ARGS__)
#define SW_LOG_INFO(function, fmt, ...) \
    ssl_debug_log(SW_LOG_PREFIX_INFO fmt, ::sw::current_pid(), function, __LINE__, ##__VA_ARGS__)

// "<export> parameter error", the line every export writes for a bad argument.
#define SW_LOG_PARAM_ERROR(function) SW_LOG_ERROR(function, "%s parameter error", function)
// The line for an allocation that failed.
#define SW_LOG_NOMEM(function) SW_LOG_ERROR(function, "Failed to allocate memory")
