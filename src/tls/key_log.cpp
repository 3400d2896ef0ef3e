#include "tls/key_log.h"

#include <cstring>
#include <mutex>
#include <string>

#include "core/log.h"
#include "core/no_destructor.h"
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

void key_log_read_settings() {
    std::string path;
    if (!ZRT_GetEnv("SSLKEYLOGFILE", &path)) return;
    std::string why;
    const ZRT_File file = ZRT_OpenKeyLog(path.c_str(), &why);
    if (file == ZRT_FILE_INVALID) {
        SW_LOG_ERROR("ssl_init", "SSLKEYLOGFILE=%s %s; TLS secrets are not logged", path.c_str(),
                     why.c_str());
        return;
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
