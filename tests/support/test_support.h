// Shared test helpers: capture of the debug log (standard error), running
// commands, temporary folders, hex.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bytes.h"
#include "sealwire.h"

namespace testsupport {

// Redirects one of the process's output descriptors into a file for the
// lifetime of the object; text() gives what was written so far.
class StreamCapture {
public:
    StreamCapture(int fd, FILE *stream);
    ~StreamCapture();
    StreamCapture(const StreamCapture &) = delete;
    StreamCapture &operator=(const StreamCapture &) = delete;
    std::string text();
    std::vector<std::string> lines();  // without the line feeds
    // Stops capturing and gives everything captured.
    std::string stop();

private:
    int fd_;
    FILE *stream_;
    int saved_fd_ = -1;
    int file_fd_ = -1;
    std::string path_;
    bool active_ = false;
};

// Standard error, where the library's log goes.
class LogCapture : public StreamCapture {
public:
    LogCapture() : StreamCapture(2, stderr) {}
};

// A test suite that runs with the library started, and stops it after; the
// start and stop lines stay out of the output.
class StartedLibrary : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        LogCapture quiet;
        ssl_init();
    }
    static void TearDownTestSuite() {
        LogCapture quiet;
        ssl_uninit();
    }
};

// The message part of a log line (after "<line>,"), or the whole line.
std::string log_message(const std::string &line);
// True when some captured line has exactly this message.
bool has_message(const std::vector<std::string> &lines, const std::string &message);

// A temporary folder removed with its contents at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs a shell command; returns its exit status, its standard output in *out.
int run(const std::string &command, std::string *out = nullptr);
// Quotes a string for the shell.
std::string shell_quote(const std::string &s);

void write_file(const std::string &path, const std::string &bytes);
std::string read_file(const std::string &path);

// Makes a FIFO at path; false when it cannot be made.
bool make_fifo(const std::string &path);
// Runs call on a thread. False when it has not returned within 20 s (it
// waits in an open of the FIFO): the FIFO then gets a reader and a writer,
// which let the call go on, and it is joined.
bool returns_without_waiting_on_fifo(const std::string &fifo, const std::function<void()> &call);


// Deterministic pseudo-random bytes for test inputs.
using testbytes::from_hex;
using testbytes::pattern_bytes;
using testbytes::to_hex;

// Number of open descriptors of this process.
int open_fd_count();

}  // namespace testsupport
