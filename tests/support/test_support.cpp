/*
 * Captures output by swapping a descriptor for a temporary file, and supplies the file, shell and
 * FIFO helpers that tests share. A capture saves the old descriptor, reads its file by path while
 * still active, and restores the descriptor when stopped. Nested captures of one descriptor must
 * end in reverse order, since each restores what it found.
 */
#include "test_support.h"

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

StreamCapture::StreamCapture(int fd, FILE *stream) : fd_(fd), stream_(stream) {
    char tmpl[] = "/tmp/sealwire-capture-XXXXXX";
    file_fd_ = mkstemp(tmpl);
    if (file_fd_ < 0) throw std::runtime_error("mkstemp failed");
    path_ = tmpl;
    // Text buffered before the capture must reach the old target; without this flush it would end
    // up in the file.
    fflush(stream_);
    saved_fd_ = dup(fd_);
    dup2(file_fd_, fd_);
    active_ = true;
}

StreamCapture::~StreamCapture() {
    stop();
    if (file_fd_ >= 0) close(file_fd_);
    unlink(path_.c_str());
}

std::string StreamCapture::text() {
    fflush(stream_);
    return read_file(path_);
}

std::vector<std::string> StreamCapture::lines() {
    std::vector<std::string> result;
    std::istringstream in(text());
    std::string line;
    while (std::getline(in, line)) result.push_back(line);
    return result;
}

std::string StreamCapture::stop() {
    // active_ lets the destructor call stop() after a test already has: the descriptor is restored
    // once, and later calls just reread the file.
    if (active_) {
        // Flushing before the switch sends the last buffered text to the file instead of the
        // restored output.
        fflush(stream_);
        dup2(saved_fd_, fd_);
        close(saved_fd_);
        saved_fd_ = -1;
        active_ = false;
    }
    return read_file(path_);
}

std::string log_message(const std::string &line) {
    // "[pid] SSL LEVEL\t<function>\t<line>,message"
    size_t tab = line.find('\t');
    if (tab == std::string::npos) return line;
    tab = line.find('\t', tab + 1);
    if (tab == std::string::npos) return line;
    // The search starts at the second tab and ends at the first ">,", so commas inside the message
    // survive: "[12] SSL ERROR\t<f>\t<34>,a,b" gives "a,b".
    size_t comma = line.find(">,", tab);
    if (comma == std::string::npos) return line;
    return line.substr(comma + 2);
}

bool has_message(const std::vector<std::string> &lines, const std::string &message) {
    for (const auto &l : lines)
        if (log_message(l) == message) return true;
    return false;
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/sealwire-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() { run("rm -rf " + shell_quote(path_)); }

std::string shell_quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) {
        // A single quote cannot be escaped inside single quotes, so the string is closed, an
        // escaped quote added, and the string reopened: it's becomes 'it'\''s'.
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

int run(const std::string &command, std::string *out) {
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return -1;
    std::string text;
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) text.append(buf.data(), n);
    // Output is drained before pclose, so a command that fills the pipe can still finish. A
    // command ended by a signal yields -1, like a failed popen, though a failed popen leaves *out
    // unchanged.
    int status = pclose(p);
    if (out != nullptr) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    // A file that cannot be opened gives an empty string, the same as an empty file.
    s << f.rdbuf();
    return s.str();
}

int open_fd_count() {
    int count = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (readdir(d) != nullptr) ++count;
    closedir(d);
    return count - 3;  // ".", ".." and the directory's own descriptor
}

}  // namespace testsupport

namespace testsupport {

bool make_fifo(const std::string &path) { return mkfifo(path.c_str(), 0600) == 0; }

bool returns_without_waiting_on_fifo(const std::string &fifo, const std::function<void()> &call) {
    auto done = std::async(std::launch::async, call);
    if (done.wait_for(std::chrono::seconds(20)) == std::future_status::ready) {
        // get() rethrows an exception from call; the late path below uses wait() and drops it.
        done.get();
        return true;
    }
    // A reader first (it never waits), then a writer that meets a waiting
    // reader; lines written after the reader is gone must not kill the test.
    std::signal(SIGPIPE, SIG_IGN);
    // The order matters: a nonblocking open for writing fails while the FIFO has no reader.
    // Opening r also releases a call waiting to write, and opening w releases one waiting to read.
    const int r = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    const int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) close(w);
    done.wait();
    if (r >= 0) close(r);
    return false;
}

}  // namespace testsupport
