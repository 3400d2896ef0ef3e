// The log's settings, read from the process environment when the library
// starts:
//   SEALWIRE_LOG       info (default: every line), error (ERROR lines only), off
//   SEALWIRE_LOG_FILE  a path the lines are appended to instead of the
//                      platform channel; "syslog" for the system log (POSIX)
// A value that cannot be used keeps the default for that setting and says
// so in one ERROR line, so that no setting hides lines by mistake.
#include <cctype>
#include <string>

#include "core/log.h"
#include "zrt/zrt.h"

namespace sw {
namespace {

bool same_word(const std::string &value, const char *word) {
    size_t i = 0;
    for (; i < value.size() && word[i] != '\0'; ++i)
        if (std::tolower(static_cast<unsigned char>(value[i])) != word[i]) return false;
    return i == value.size() && word[i] == '\0';
}

}  // namespace

void log_read_settings() {
    LogLevel level = LogLevel::info;
    std::string level_text;
    bool level_unknown = false;
    if (ZRT_GetEnv("SEALWIRE_LOG", &level_text)) {
        if (same_word(level_text, "info")) level = LogLevel::info;
        else if (same_word(level_text, "error")) level = LogLevel::error;
        else if (same_word(level_text, "off")) level = LogLevel::off;
        else level_unknown = true;
    }

    LogChannel channel = LogChannel::platform;
    ZRT_File file = ZRT_FILE_INVALID;
    std::string path;
    int open_error = 0;
    bool no_syslog = false;
    if (ZRT_GetEnv("SEALWIRE_LOG_FILE", &path)) {
        if (path == "syslog") {
            if (ZRT_HasSyslog()) channel = LogChannel::syslog;
            else no_syslog = true;
        } else {
            file = ZRT_OpenAppend(path.c_str());
            if (file != ZRT_FILE_INVALID) channel = LogChannel::file;
            else open_error = ZRT_GetSystemLastError();
        }
    }
    log_set_output(level, channel, file);

    if (level_unknown)
        SW_LOG_ERROR("ssl_init", "SEALWIRE_LOG=%s is not info, error or off; every line is logged",
                     level_text.c_str());
    if (no_syslog)
        SW_LOG_ERROR("ssl_init",
                     "SEALWIRE_LOG_FILE=syslog: this system has no syslog; the log stays on the "
                     "debugger channel");
    else if (channel == LogChannel::platform && !path.empty())
        SW_LOG_ERROR("ssl_init",
                     "SEALWIRE_LOG_FILE=%s cannot be opened for appending (system error %d); the "
                     "log stays on the debugger channel",
                     path.c_str(), open_error);
}

}  // namespace sw
