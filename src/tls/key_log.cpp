#include "tls/key_log.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/no_destructor.h"
#include "core/settings.h"
#include "zrt/zrt.h"

namespace sw {
namespace {

struct KeyLog {
    std::mutex mutex;  // guards file against a close during a write
    ZRT_File file = ZRT_FILE_INVALID;
};

KeyLog &key_log() {
    // Never destroyed: a connection on another thread may finish its
    // handshake while the process exits.
    static NoDestructor<KeyLog> k;
    return *k;
}

// OpenSSL hands over one line without its line feed; it goes out in one
// write, so lines of connections on other threads never interleave.
void write_key_line(const SSL *, const char *line) {
    char text[512];
    const size_t len = std::strlen(line);
    if (len + 1 > sizeof text) return;  // the longest NSS line is under 300 bytes
    std::memcpy(text, line, len);
    text[len] = '\n';
    KeyLog &k = key_log();
    std::lock_guard<std::mutex> guard(k.mutex);
    if (k.file != ZRT_FILE_INVALID) ZRT_AppendLine(k.file, text, len + 1);
}

}  // namespace

bool check_key_log_setting(const std::string &value, const SettingValues &, std::string *why) {
    const ZRT_File file = ZRT_OpenAppendOwnerOnly(value.c_str());
    if (file != ZRT_FILE_INVALID) {
        ZRT_CloseFile(file);
        return true;
    }
    *why = "SSLKEYLOGFILE='" + value + "' cannot be opened for appending (system error " +
           std::to_string(ZRT_GetSystemLastError()) + ")";
    return false;
}

void key_log_apply_settings(const SettingValues &values, std::vector<std::string> *lines) {
    std::string path;
    ZRT_File file = ZRT_FILE_INVALID;
    if (values.value("SSLKEYLOGFILE", &path)) {
        file = ZRT_OpenAppendOwnerOnly(path.c_str());
        if (file == ZRT_FILE_INVALID)
            lines->push_back("SSLKEYLOGFILE=" + path +
                             " cannot be opened for appending (system error " +
                             std::to_string(ZRT_GetSystemLastError()) +
                             "); TLS secrets are not logged");
    }
    KeyLog &k = key_log();
    std::lock_guard<std::mutex> guard(k.mutex);
    ZRT_CloseFile(k.file);
    k.file = file;
}

void stop_key_log() {
    KeyLog &k = key_log();
    std::lock_guard<std::mutex> guard(k.mutex);
    ZRT_CloseFile(k.file);
    k.file = ZRT_FILE_INVALID;
}

void key_log_attach(SSL_CTX *ctx) {
    KeyLog &k = key_log();
    std::lock_guard<std::mutex> guard(k.mutex);
    if (k.file != ZRT_FILE_INVALID) SSL_CTX_set_keylog_callback(ctx, write_key_line);
}

}  // namespace sw
