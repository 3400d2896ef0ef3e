// What the library writes while one of its calls runs: its log lines (on
// standard error, or in the SEALWIRE_LOG_FILE file) and the OpenSSL error
// text it prints on standard output when a PEM key cannot be read. The tool
// captures both, so that a failure can show the line that explains it even
// with --quiet, and so that standard output holds results only.
#pragma once

#include <string>

namespace tool {

struct LibraryOutput {
    std::string log;      // the call's log lines
    std::string printed;  // what it printed on standard output
    std::string queued;   // OpenSSL's error queue as the call left it, one line per entry

    // The first ERROR line (or OpenSSL error line, printed or queued) that contains
    // `hint`, else the last ERROR line with a message; "" when there is none.
    std::string explaining_line(const std::string &hint) const;
    // The message of that line: the text after the log prefix.
    std::string explaining_message(const std::string &hint) const;
    // The message of the first ERROR line that contains `part`; "" when none does.
    std::string message_with(const std::string &part) const;
    // The first line of any kind (INFO lines too) that contains `part`, whole.
    std::string line_with(const std::string &part) const;
};

// From construction to finish(), descriptors 1 and 2 of the process lead to
// private files. finish() puts them back, hands the text over and passes it
// on to standard error, where --quiet discards it. One call at a time, on
// one thread: the descriptors are the whole process's.
class LibraryCall {
public:
    LibraryCall();
    ~LibraryCall();
    LibraryCall(const LibraryCall &) = delete;
    LibraryCall &operator=(const LibraryCall &) = delete;

    LibraryOutput finish();

private:
    struct Redirect {
        int target = -1;  // 1 or 2
        int saved = -1;   // the original, to put back
        int file = -1;    // where it leads meanwhile
    };
    void start(Redirect *r, int target);
    std::string stop(Redirect *r);

    Redirect out_, err_;
    std::string log_file_;  // SEALWIRE_LOG_FILE, when it names a file
    long long log_offset_ = 0;
    bool finished_ = false;
};

}  // namespace tool
