// What the library says while one of its calls runs: its log lines (heard
// through the log callback, or on standard error or in the
// SEALWIRE_LOG_FILE file when the environment sets the log) and its detail
// text. The tool keeps them, so that a failure can show the words that
// explain it, and so that standard output holds results only.
#pragma once

#include <string>

namespace tool {

struct LibraryOutput {
    std::string log;      // the call's log lines
    std::string printed;  // what it printed on standard output
    std::string queued;   // OpenSSL's error queue as the call left it, one line per entry
    std::string detail_text;  // the calling thread's, as the call left it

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

// Unless the environment sets the library's log (SEALWIRE_LOG or
// SEALWIRE_LOG_FILE), its lines come through the log callback and are
// written to standard error only when show is true (-v): the command is
// quiet on success. Before ssl_init.
void hear_library_lines(bool show);

// From construction to finish(), descriptors 1 and 2 of the process lead to
// private files. finish() puts them back, hands the text over and passes it
// on to standard error (the log lines only when they are shown), where
// --quiet discards it. One call at a time, on one thread: the descriptors
// are the whole process's.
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
    size_t heard_offset_ = 0;  // of the lines the callback heard
    bool finished_ = false;
};

}  // namespace tool
