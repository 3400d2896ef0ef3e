#include "library_call.h"

#include "common.h"

#include <openssl/err.h>

#include <sealwire.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tool {

namespace {

// Reads with pread from a given offset, so the file position that the writes left at the end of
// the file does not matter. A read error ends the text early, with what came so far.
std::string read_from(int fd, off_t offset) {
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return text;
        text.append(buf, static_cast<size_t>(n));
        offset += n;
    }
}

void write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Empty lines are dropped and a last line without a newline is kept: "a\n\nb" gives "a" and "b".
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// The lines the log callback heard, in the log's own form.
struct Heard {
    std::mutex mutex;
    std::string lines;
    bool hearing = false, show = false;
};
Heard &heard() {
    static Heard *h = new Heard;  // lines may come from other threads at exit
    return *h;
}

void SEALWIRE_CALL hear_line(void *, int level, const char *function, int line,
                             const char *message) {
    const std::string text = "[" + std::to_string(::getpid()) + "] SSL " +
                             (level == SSL_LOG_ERROR ? "ERROR" : "INFO ") + "\t<" + function +
                             ">\t<" + std::to_string(line) + ">," + message + "\n";
    Heard &h = heard();
    std::lock_guard<std::mutex> guard(h.mutex);
    h.lines += text;
    if (h.show) write_all(STDERR_FILENO, text);
}

size_t heard_size() {
    Heard &h = heard();
    std::lock_guard<std::mutex> guard(h.mutex);
    return h.lines.size();
}

// "[pid] SSL ERROR\t<function>\t<line>,message": the message.
std::string message_of(const std::string &line) {
    // The prefix ends at the first ">," after the tag. A line without the tag or without that mark
    // is returned whole.
    const size_t tag = line.find("SSL ERROR\t");
    if (tag == std::string::npos) return line;
    const size_t comma = line.find(">,", tag);
    return comma == std::string::npos ? line : line.substr(comma + 2);
}

bool is_error_line(const std::string &line) {
    return line.find(" SSL ERROR\t") != std::string::npos;
}

// Some exports leave their reason in the calling thread's OpenSSL error
// queue (ssl_set_cert, for one); taken out here.
std::string drain_error_queue() {
    std::string text;
    ERR_print_errors_cb(
        [](const char *line, size_t len, void *to) {
            static_cast<std::string *>(to)->append(line, len);
            return 1;
        },
        &text);
    return text;
}

// The log file the library appends to instead of standard error, if any.
std::string log_file_setting() {
    const char *value = std::getenv("SEALWIRE_LOG_FILE");
    if (value == nullptr || value[0] == '\0' || std::strcmp(value, "syslog") == 0) return "";
    return value;
}

}  // namespace

std::string LibraryOutput::explaining_line(const std::string &hint) const {
    std::vector<std::string> errors, openssl;
    for (const auto &l : lines_of(log))
        if (is_error_line(l)) errors.push_back(l);
    for (const auto *text : {&printed, &queued})
        for (const auto &l : lines_of(*text))
            if (l.find(":error:") != std::string::npos) openssl.push_back(l);
    if (!hint.empty()) {
        for (const auto *set : {&errors, &openssl})
            for (const auto &l : *set)
                if (l.find(hint) != std::string::npos) return l;
    }
    // Without a match for the hint the search runs backwards, so the latest ERROR line wins; ones
    // with an empty message are passed over because they explain nothing.
    for (auto it = errors.rbegin(); it != errors.rend(); ++it)
        if (!message_of(*it).empty()) return *it;
    return openssl.empty() ? "" : openssl.back();
}

std::string LibraryOutput::explaining_message(const std::string &hint) const {
    return message_of(explaining_line(hint));
}

std::string LibraryOutput::message_with(const std::string &part) const {
    for (const auto &l : lines_of(log))
        if (is_error_line(l) && l.find(part) != std::string::npos) return message_of(l);
    return "";
}

std::string LibraryOutput::line_with(const std::string &part) const {
    for (const auto &l : lines_of(log))
        if (l.find(part) != std::string::npos) return l;
    return "";
}

void hear_library_lines(bool show) {
    if (std::getenv("SEALWIRE_LOG") != nullptr || std::getenv("SEALWIRE_LOG_FILE") != nullptr)
        return;  // set explicitly: the lines go where it says
    Heard &h = heard();
    {
        std::lock_guard<std::mutex> guard(h.mutex);
        h.hearing = true;
        h.show = show;
    }
    ssl_set_log_callback(hear_line, nullptr);
}

LibraryCall::LibraryCall() {
    heard_offset_ = heard_size();
    log_file_ = log_file_setting();
    struct stat st;
    if (!log_file_.empty() && ::stat(log_file_.c_str(), &st) == 0) log_offset_ = st.st_size;
    std::fflush(stdout);
    start(&out_, STDOUT_FILENO);
    start(&err_, STDERR_FILENO);
}

LibraryCall::~LibraryCall() {
    if (!finished_) finish();
}

void LibraryCall::start(Redirect *r, int target) {
    r->target = target;
    r->file = ::memfd_create("sealwire-library-output", MFD_CLOEXEC);
    if (r->file < 0) return;  // then the text goes where it always went
    // The copy is numbered 3 or higher, so it cannot take the place of a standard descriptor.
    r->saved = ::fcntl(target, F_DUPFD_CLOEXEC, 3);
    if (r->saved < 0 || ::dup2(r->file, target) < 0) {
        if (r->saved >= 0) ::close(r->saved);
        ::close(r->file);
        r->file = r->saved = -1;
    }
}

std::string LibraryCall::stop(Redirect *r) {
    if (r->file < 0) return "";
    // Text still in stdio's buffer must reach the memory file before the descriptor is switched
    // back, or it would come out on the real standard output.
    if (r->target == STDOUT_FILENO) std::fflush(stdout);
    ::dup2(r->saved, r->target);
    ::close(r->saved);
    std::string text = read_from(r->file, 0);
    ::close(r->file);
    r->file = r->saved = -1;
    return text;
}

LibraryOutput LibraryCall::finish() {
    finished_ = true;
    LibraryOutput o;
    o.printed = stop(&out_);
    o.log = stop(&err_);
    o.queued = drain_error_queue();
    o.detail_text = detail_text();
    // Passed on to standard error (discarded there with --quiet): OpenSSL's
    // text too, so that standard output holds results only. Lines the
    // callback heard were written there already when they are shown.
    write_all(STDERR_FILENO, o.log);
    write_all(STDERR_FILENO, o.printed);
    {
        Heard &h = heard();
        std::lock_guard<std::mutex> guard(h.mutex);
        if (h.hearing) o.log = h.lines.substr(std::min(heard_offset_, h.lines.size()));
    }
    if (!log_file_.empty()) {
        int fd = ::open(log_file_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            const std::string mine = "[" + std::to_string(::getpid()) + "] ";
            for (const auto &l : lines_of(read_from(fd, static_cast<off_t>(log_offset_))))
                if (l.rfind(mine, 0) == 0) o.log += l + "\n";
            ::close(fd);
        }
    }
    return o;
}

}  // namespace tool
