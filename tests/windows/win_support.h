// Helpers of the Windows test programs: the debug log read back in-process,
// the fixture folder that the Wine driver fills, hex.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "bytes.h"

namespace wintest {

// Collects every OutputDebugStringA line of the process while it lives.
// Without a debugger attached, OutputDebugStringA raises
// DBG_PRINTEXCEPTION_C; a first vectored handler sees the text and lets the
// system carry on.
class DebugLogCapture {
public:
    DebugLogCapture();
    ~DebugLogCapture();
    DebugLogCapture(const DebugLogCapture &) = delete;
    DebugLogCapture &operator=(const DebugLogCapture &) = delete;
    std::vector<std::string> lines() const;  // without the line feeds
    std::string text() const;

private:
    void *handle_ = nullptr;
};

// The message part of a log line (after "<line>,"), or the whole line.
std::string log_message(const std::string &line);
bool has_message(const std::vector<std::string> &lines, const std::string &message);

// Folder with the files the driver made with the openssl command, in
// Windows form; empty when the program runs without the driver.
std::string fixture_dir();
// Reads <fixture_dir>/<name>; fails the calling test when it is missing.
std::string fixture(const std::string &name);
bool has_fixture(const std::string &name);
std::string fixture_path(const std::string &name);
// The lines of a fixture file, each split at blanks; fails the calling
// test when the file is missing or has no lines.
std::vector<std::vector<std::string>> fixture_rows(const std::string &name);
// A fixture of "name value" lines: the value of one name ("" when absent).
std::string fixture_value(const std::string &file, const std::string &name);
// Writes "name value" lines into out\<file> for the driver to check.
void write_out(const std::string &file,
               const std::vector<std::pair<std::string, std::string>> &values);

std::string read_file(const std::string &path);
using testbytes::from_hex;
using testbytes::pattern_bytes;
using testbytes::to_hex;

}  // namespace wintest
