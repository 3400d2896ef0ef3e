// Capture of the process's standard output, where OpenSSL's error lines go
// when a PEM key cannot be read.
#pragma once

#include "test_support.h"

namespace testsupport {

class StdoutCapture : public StreamCapture {
public:
    StdoutCapture() : StreamCapture(1, stdout) {}
};

}  // namespace testsupport
