/*
 * Gives the Windows tests two things: the process's debug output as text, and the fixture files
 * named by an environment variable. Debug output arrives in a vectored exception handler, which
 * appends it to one buffer that DebugLogCapture objects share under a mutex. Fixture reads go from
 * fixture_path through read_file and are then split into rows. Trouble with a fixture is recorded
 * as a non-fatal GoogleTest failure, so callers go on with empty data.
 */
#include "win_support.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace wintest {
namespace {

std::mutex capture_lock;
std::string captured;
// Number of live captures; the handler drops text while it is 0. Guarded by capture_lock, as is
// the buffer.
int capture_users = 0;

LONG CALLBACK on_exception(EXCEPTION_POINTERS *info) {
    const EXCEPTION_RECORD *rec = info->ExceptionRecord;
    if (rec->ExceptionCode == DBG_PRINTEXCEPTION_C && rec->NumberParameters >= 2) {
        const char *text = reinterpret_cast<const char *>(rec->ExceptionInformation[1]);
        // The reported length counts the terminating NUL, so "abc\n" comes as 5; strnlen below
        // cuts it to 4 and keeps NULs out of the buffer.
        const size_t len = static_cast<size_t>(rec->ExceptionInformation[0]);
        std::lock_guard<std::mutex> guard(capture_lock);
        if (capture_users > 0 && text != nullptr && len > 0)
            captured.append(text, strnlen(text, len));
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

DebugLogCapture::DebugLogCapture() {
    {
        std::lock_guard<std::mutex> guard(capture_lock);
        // Only a capture that starts while no other lives empties the buffer; clearing it for a
        // later one would take text from those still reading.
        if (capture_users++ == 0) captured.clear();
    }
    handle_ = AddVectoredExceptionHandler(1, on_exception);
}

DebugLogCapture::~DebugLogCapture() {
    if (handle_ != nullptr) RemoveVectoredExceptionHandler(handle_);
    std::lock_guard<std::mutex> guard(capture_lock);
    --capture_users;
}

std::string DebugLogCapture::text() const {
    std::lock_guard<std::mutex> guard(capture_lock);
    return captured;
}

std::vector<std::string> DebugLogCapture::lines() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

std::string log_message(const std::string &line) {
    // "[pid] SSL LEVEL\t<function>\t<line>,message"
    size_t tab = line.find("\t<");
    if (tab == std::string::npos) return line;
    // The search resumes past the function field: in "[7] SSL INFO\t<f>\t<12>,done" it finds the
    // tab before <12>, and the text after the next ">," is "done". A ">," inside the message
    // itself is kept.
    tab = line.find("\t<", tab + 2);
    if (tab == std::string::npos) return line;
    size_t comma = line.find(">,", tab);
    return comma == std::string::npos ? line : line.substr(comma + 2);
}

bool has_message(const std::vector<std::string> &lines, const std::string &message) {
    for (const auto &l : lines)
        if (log_message(l) == message) return true;
    return false;
}

std::string fixture_dir() {
    const char *dir = std::getenv("SEALWIRE_FIXTURES");
    return dir == nullptr ? std::string() : std::string(dir);
}

std::string fixture_path(const std::string &name) { return fixture_dir() + "\\" + name; }

bool has_fixture(const std::string &name) {
    if (fixture_dir().empty()) return false;
    return GetFileAttributesA(fixture_path(name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string fixture(const std::string &name) {
    EXPECT_TRUE(has_fixture(name)) << "missing fixture " << name
                                   << " (run the program through run_windows_tests.py)";
    return read_file(fixture_path(name));
}

std::vector<std::vector<std::string>> fixture_rows(const std::string &name) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(fixture(name));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> row;
        std::string f;
        while (fields >> f) row.push_back(f);
        // Blank lines give no row, and a carriage return counts as a blank, so CRLF files split
        // the same way.
        if (!row.empty()) rows.push_back(row);
    }
    EXPECT_FALSE(rows.empty()) << name;
    return rows;
}

std::string fixture_value(const std::string &file, const std::string &name) {
    for (const auto &row : fixture_rows(file))
        if (row.size() >= 2 && row[0] == name) return row[1];
    ADD_FAILURE() << file << " has no " << name;
    return std::string();
}

void write_out(const std::string &file,
               const std::vector<std::pair<std::string, std::string>> &values) {
    // Binary mode keeps '\n' from becoming CRLF. The stream does not create the out folder, which
    // must exist.
    std::ofstream f(fixture_path("out\\" + file), std::ios::binary);
    for (const auto &v : values) f << v.first << ' ' << v.second << '\n';
    EXPECT_TRUE(f.good()) << "cannot write out\\" << file;
}

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    // A file that cannot be opened yields the same empty string as an empty one.
    s << f.rdbuf();
    return s.str();
}

}  // namespace wintest
