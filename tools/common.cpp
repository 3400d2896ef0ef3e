#include "common.h"

#include <sealwire.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tool {

namespace {
// Starts as standard error, so message works before init_message_channel and also when the copy
// cannot be made. No lock guards it, so it has to be set before other threads write messages.
int g_msg_fd = STDERR_FILENO;

// Loops because write may take only part of the data, and repeats a call that a signal
// interrupted. On false, some of the bytes may already be out. A length of 0 succeeds without a
// system call.
bool write_all(int fd, const char *p, size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}
}  // namespace

void init_message_channel() {
    // The lowest number asked for is 3, so the copy cannot land on descriptors 0 to 2 even if one
    // of them is closed.
    int fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fd >= 0) g_msg_fd = fd;
}

void quiet_library_log() {
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Without /dev/null the log simply stays on standard error; dup2 otherwise replaces descriptor
    // 2 and leaves the message copy untouched.
    if (null_fd < 0) return;
    ::dup2(null_fd, STDERR_FILENO);
    ::close(null_fd);
}

int message_fd() { return g_msg_fd; }

void message(const char *fmt, ...) {
    char line[2048];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    // vsnprintf returns the full length even when it cuts the text. A message of 3000 characters
    // is stored as 2046, so len becomes 2046, the newline replaces the terminator and 2047 bytes
    // are written.
    size_t len = static_cast<size_t>(n) < sizeof line - 1 ? static_cast<size_t>(n)
                                                          : sizeof line - 2;
    line[len++] = '\n';
    write_all(g_msg_fd, line, len);  // one write per line: threads never mix
}

// If the file cannot be opened, out is left as it was. After a later failure it holds what was
// read so far, so callers must go by the return value.
bool read_input(const std::string &file, std::string *out, std::string *error) {
    int fd = STDIN_FILENO;
    if (!file.empty() && file != "-") {
        fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            *error = file + ": " + std::strerror(errno);
            return false;
        }
    }
    out->clear();
    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = (fd == STDIN_FILENO ? std::string("standard input") : file) + ": " +
                     std::strerror(errno);
            ok = false;
            break;
        }
        if (n == 0) break;
        // Checked before appending, so out never passes 1073741823 bytes. Even twice that size
        // still fits an int.
        if (out->size() + static_cast<size_t>(n) > static_cast<size_t>(INT_MAX / 2)) {
            *error = "input too large";
            ok = false;
            break;
        }
        out->append(buf, static_cast<size_t>(n));
    }
    if (fd != STDIN_FILENO) ::close(fd);
    return ok;
}

bool write_stdout(const void *data, size_t len) {
    return write_all(STDOUT_FILENO, static_cast<const char *>(data), len);
}

bool write_stdout(const std::string &s) { return write_stdout(s.data(), s.size()); }

std::string to_hex(const void *data, size_t len) {
    static const char digits[] = "0123456789abcdef";
    const auto *p = static_cast<const unsigned char *>(data);
    std::string s;
    s.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        // High half first: 0x9e gives "9e". The bytes are read as unsigned, since a negative char
        // would index before the table.
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

bool read_body(const std::string *data, const std::string &file, std::string *out,
               std::string *error) {
    // Null means that no text was given. An empty text is still a body and does not fall through
    // to the file or standard input.
    if (data) {
        *out = *data;
        return true;
    }
    return read_input(file, out, error);
}

namespace {
struct ResultName {
    int code;
    const char *name;
    const char *meaning;
};
// Both lookups below search this table, so a new result code needs just one entry here. They
// return pointers to string literals, which stay valid for the whole run.
const ResultName kSendResults[] = {
    {SSL_TCP_OK, "SSL_TCP_OK", "reply received"},
    {SSL_TCP_ERR_PARAM, "SSL_TCP_ERR_PARAM", "bad argument, request body or reply room"},
    {SSL_TCP_ERR_CONNECT, "SSL_TCP_ERR_CONNECT", "TCP connect or TLS set-up failed"},
    {SSL_TCP_ERR_SEND, "SSL_TCP_ERR_SEND", "request not sent completely in time"},
    {SSL_TCP_ERR_CLOSED, "SSL_TCP_ERR_CLOSED", "peer closed or failed before a whole head"},
    {SSL_TCP_ERR_NOMEM, "SSL_TCP_ERR_NOMEM", "no memory for the request or reply packet"},
    {SSL_TCP_ERR_TIMEOUT, "SSL_TCP_ERR_TIMEOUT", "no head in time, or rest of reply missing"},
    {SSL_TCP_ERR_ENCODE, "SSL_TCP_ERR_ENCODE", "request body cannot be encoded"},
    {SSL_TCP_ERR_DECODE, "SSL_TCP_ERR_DECODE", "reply body cannot be decoded"},
    {SSL_TCP_ERR_HEAD, "SSL_TCP_ERR_HEAD", "reply head refused (magic or length)"},
    {SSL_TCP_ERR_ROOM, "SSL_TCP_ERR_ROOM", "decoded reply longer than the reply room"},
};
}  // namespace

const char *send_result_name(int code) {
    for (const auto &r : kSendResults)
        if (r.code == code) return r.name;
    return "unknown";
}

const char *send_result_meaning(int code) {
    for (const auto &r : kSendResults)
        if (r.code == code) return r.meaning;
    return "unknown result";
}

namespace {
const char *detail_code_name(int code) {
    switch (code) {
    case SSL_DETAIL_BASE64: return "base64 or none";
    case SSL_DETAIL_SOCKET: return "socket";
    case SSL_DETAIL_CONNECT: return "connect";
    case SSL_DETAIL_SEND: return "send";
    case SSL_DETAIL_RECV: return "receive";
    case SSL_DETAIL_WAIT: return "wait timed out";
    case SSL_DETAIL_NOT_READY: return "socket not ready";
    case SSL_DETAIL_TLS_ALLOC: return "TLS object";
    case SSL_DETAIL_CTX_NEW: return "TLS context";
    case SSL_DETAIL_SSL_NEW: return "TLS connection";
    case SSL_DETAIL_SET_FD: return "TLS socket";
    case SSL_DETAIL_HANDSHAKE: return "TLS handshake";
    case SSL_DETAIL_TLS_WRITE: return "TLS write";
    case SSL_DETAIL_TLS_READ: return "TLS read";
    case SSL_DETAIL_ARGUMENT: return "argument refused";
    case SSL_DETAIL_ENCODE: return "request encoding";
    case SSL_DETAIL_NOMEM: return "no memory";
    case SSL_DETAIL_HEAD: return "reply head refused";
    case SSL_DETAIL_DECODE: return "reply decoding";
    case SSL_DETAIL_ROOM: return "reply room";
    default: return "unknown";
    }
}
}  // namespace

std::string detail_error_text() {
    int code = 0, ssl_error = 0, system_error = 0;
    // On failure the three numbers are not used, as they may not describe any error.
    if (ssl_get_detail_error(&code, &ssl_error, &system_error) != 0)
        return "not available";
    char text[256];
    std::snprintf(text, sizeof text, "code %d (%s), ssl %d (0x%08X), system %d (%s)", code,
                  detail_code_name(code),
                  ssl_error, static_cast<unsigned>(ssl_error), system_error,
                  system_error ? std::strerror(system_error) : "none");
    return text;
}

std::string detail_words(int code, int ssl_error, int system_error) {
    std::string words = detail_code_name(code);
    if (system_error != 0) words += std::string(": ") + std::strerror(system_error);
    if (ssl_error != 0) {
        char ssl[32];
        std::snprintf(ssl, sizeof ssl, " (OpenSSL 0x%08X)", static_cast<unsigned>(ssl_error));
        words += ssl;
    }
    return words;
}

std::string detail_text() {
    const int n = ssl_get_detail_text(nullptr, 0);
    if (n <= 0) return "";
    std::string text(static_cast<size_t>(n) + 1, '\0');
    ssl_get_detail_text(&text[0], n + 1);
    text.resize(static_cast<size_t>(n));
    return text;
}

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

uint32_t be32(const unsigned char *p) {
    // Each byte is widened before the shift: as a plain int, a first byte of 0x80 or more would be
    // shifted into the sign bit. The bytes 00 00 01 02 give 258.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) |
           uint32_t(p[3]);
}

std::string digest_mismatch(const unsigned char *packet) {
    // No size is passed in, so the caller must already know that the packet holds 32 + len + 32
    // bytes. With len 16 the digest text starts at offset 48 and ends at 80.
    const uint32_t len = be32(packet + 24);
    char md5[33] = {};
    int md5_len = 0;
    if (ssl_md5_digest(packet + 32, static_cast<int>(len), md5, &md5_len) != 0 || md5_len != 32)
        return "";  // nothing to compare with (an empty body has no MD5 here)
    return std::memcmp(md5, packet + 32 + len, 32) == 0 ? "" : std::string(md5, 32);
}

}  // namespace tool
