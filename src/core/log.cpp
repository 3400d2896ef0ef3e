#include "core/log.h"

#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace sw {

int current_pid() {
#if defined(_WIN32)
    return _getpid();
#else
    return static_cast<int>(getpid());
#endif
}

namespace {

// One finished line to the debugger channel, in one call, so that lines of
// different threads never mix.
void debug_output(const char *line, size_t len) {
#if defined(_WIN32)
    (void)len;
    OutputDebugStringA(line);
#else
    // The caller's errno must survive logging: failure paths read the
    // system error after writing their lines.
    const int saved = errno;
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::write(STDERR_FILENO, line + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // a line the platform does not take is lost
        done += static_cast<size_t>(n);
    }
    errno = saved;
#endif
}

}  // namespace
}  // namespace sw

void ssl_debug_log(const char *fmt, ...) {
    // Failure paths log first and read the system error afterwards.
    const int saved = errno;
#if defined(_WIN32)
    const DWORD saved_win = GetLastError();  // the Winsock error as well
#endif
    char buf[sw::kLogLineSize];
    const size_t room = sizeof buf - 1;  // keep one byte for the line feed
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, room, fmt, ap);  // bounded: a long line is cut
    va_end(ap);
    size_t len = n < 0 ? 0 : (static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1);
    buf[len++] = '\n';
    buf[len] = '\0';
    sw::debug_output(buf, len);
#if defined(_WIN32)
    SetLastError(saved_win);
#endif
    errno = saved;
}
