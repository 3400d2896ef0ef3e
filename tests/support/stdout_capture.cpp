/*
 * Points standard output at a temporary file and later puts the saved descriptor back. stdout is
 * flushed before both switches, so buffered text lands on the side where it was written; stopping
 * again just rereads the file.
 */
#include "stdout_capture.h"

#include <cstdio>
#include <stdexcept>
#include <unistd.h>

#include "test_support.h"

namespace testsupport {

StdoutCapture::StdoutCapture() {
    char tmpl[] = "/tmp/sealwire-stdout-XXXXXX";
    file_fd_ = mkstemp(tmpl);
    if (file_fd_ < 0) throw std::runtime_error("mkstemp failed");
    path_ = tmpl;
    fflush(stdout);
    saved_fd_ = dup(STDOUT_FILENO);
    dup2(file_fd_, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() {
    stop();
    close(file_fd_);
    unlink(path_.c_str());
}

std::string StdoutCapture::stop() {
    if (saved_fd_ >= 0) {
        fflush(stdout);
        dup2(saved_fd_, STDOUT_FILENO);
        close(saved_fd_);
        saved_fd_ = -1;
    }
    return read_file(path_);
}

}  // namespace testsupport
