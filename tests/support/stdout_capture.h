// Capture of the process's standard output, where OpenSSL's error lines go
// when a PEM key cannot be read.
#pragma once

#include <string>

namespace testsupport {

class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;
    // Stops capturing and gives everything captured.
    std::string stop();

private:
    int saved_fd_ = -1;
    int file_fd_ = -1;
    std::string path_;
};

}  // namespace testsupport
