// The log's settings:
//   SEALWIRE_LOG       info (default: every line), error (ERROR lines only), off
//   SEALWIRE_LOG_FILE  a path the lines are appended to instead of the
//                      platform channel; "syslog" for the system log (POSIX)
// Built from the values of the settings (core/settings.cpp). A value of the
// environment that cannot be used keeps the default for that setting and
// says so in one ERROR line, so that no setting hides lines by mistake; one
// given to ssl_set_option is refused.
#include <cctype>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/settings.h"
#include "zrt/zrt.h"

namespace sw {
namespace {

bool same_word(const std::string &value, const char *word) {
    size_t i = 0;
    for (; i < value.size() && word[i] != '\0'; ++i)
        if (std::tolower(static_cast<unsigned char>(value[i])) != word[i]) return false;
    return i == value.size() && word[i] == '\0';
}

bool read_level(const std::string &text, LogLevel *level) {
    if (same_word(text, "info")) *level = LogLevel::info;
    else if (same_word(text, "error")) *level = LogLevel::error;
    else if (same_word(text, "off")) *level = LogLevel::off;
    else return false;
    return true;
}

}  // namespace

bool check_log_level_setting(const std::string &value, const SettingValues &, std::string *why) {
    LogLevel level;
    if (read_level(value, &level)) return true;
    *why = "SEALWIRE_LOG='" + value + "' is not info, error or off";
    return false;
}

bool check_log_file_setting(const std::string &value, const SettingValues &, std::string *why) {
    if (value == "syslog") {
        if (ZRT_HasSyslog()) return true;
        *why = "SEALWIRE_LOG_FILE=syslog: this system has no syslog";
        return false;
    }
    const ZRT_File file = ZRT_OpenAppend(value.c_str());
    if (file != ZRT_FILE_INVALID) {
        ZRT_CloseFile(file);
        return true;
    }
    *why = "SEALWIRE_LOG_FILE='" + value + "' cannot be opened for appending (system error " +
           std::to_string(ZRT_GetSystemLastError()) + ")";
    return false;
}

void log_apply_settings(const SettingValues &values, std::vector<std::string> *lines) {
    LogLevel level = LogLevel::info;
    std::string level_text;
    if (values.value("SEALWIRE_LOG", &level_text) && !read_level(level_text, &level))
        lines->push_back("SEALWIRE_LOG=" + level_text +
                         " is not info, error or off; every line is logged");

    LogChannel channel = LogChannel::platform;
    ZRT_File file = ZRT_FILE_INVALID;
    std::string path;
    if (values.value("SEALWIRE_LOG_FILE", &path)) {
        if (path == "syslog") {
            if (ZRT_HasSyslog()) channel = LogChannel::syslog;
            else
                lines->push_back(
                    "SEALWIRE_LOG_FILE=syslog: this system has no syslog; the log stays on the "
                    "debugger channel");
        } else {
            file = ZRT_OpenAppend(path.c_str());
            if (file != ZRT_FILE_INVALID)
                channel = LogChannel::file;
            else
                lines->push_back("SEALWIRE_LOG_FILE=" + path +
                                 " cannot be opened for appending (system error " +
                                 std::to_string(ZRT_GetSystemLastError()) +
                                 "); the log stays on the debugger channel");
        }
    }
    log_set_output(level, channel, file);
}

}  // namespace sw
