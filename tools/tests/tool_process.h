// Runs the sealwire command as a user would: arguments, standard input,
// captured output, exit code; and a reference server in the background.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace tooltest {

bool contains(const std::string &text, const std::string &part);
int count_of(const std::string &text, const std::string &part);
// Runs a shell command that must succeed; gives its standard output.
std::string sh(const std::string &command);

struct Result {
    int exit_code = -1;  // -1: killed or did not end in time
    std::string out;
    std::string err;
};

// Runs the program with the arguments; kills it after timeout_ms.
Result run_program(const std::string &program, const std::vector<std::string> &args,
                   const std::string &input = "", int timeout_ms = 20000);
// The same for the sealwire command under test.
Result sealwire(const std::vector<std::string> &args, const std::string &input = "",
                int timeout_ms = 20000);

// The command with its standard input and/or output on a terminal (a
// pseudo-terminal without echo or output translation). What is typed is
// followed by the end-of-input key; without a terminal input it reads
// nothing. Standard error is captured as usual.
Result sealwire_on_terminal(const std::vector<std::string> &args, const std::string &typed,
                            bool input_on_terminal, bool output_on_terminal,
                            int timeout_ms = 20000);

// `sealwire serve --port 0 ...` in the background; the port is read back
// from its --port-file. SEALWIRE_TEST_SERVE_LOOPS, when set, gives its
// --loops. Its standard output goes to a file, or to a pipe
// that nobody reads until stdout_pipe_text(), or it starts with descriptors
// 0, 1 and 2 closed (out() and err() are then empty). Without --idle-timeout in the
// arguments it gets --idle-timeout 5000 (see tool_process.cpp).
class ServeProcess {
public:
    enum class Output { file, unread_pipe, closed };
    explicit ServeProcess(std::vector<std::string> args, Output output = Output::file);
    ~ServeProcess();
    ServeProcess(const ServeProcess &) = delete;
    ServeProcess &operator=(const ServeProcess &) = delete;

    bool started() const { return port_ > 0; }
    int port() const { return port_; }
    // Waits (bounded) for the process to end by itself; exit code or -1.
    int wait(int timeout_ms);
    // SIGTERM, then waits (bounded); exit code or -1.
    int stop(int timeout_ms = 10000);
    // What it printed so far (its exchange log) and its standard error.
    std::string out() const;
    std::string err() const;
    pid_t pid() const { return pid_; }
    // With Output::unread_pipe: what is in the pipe (read without waiting).
    std::string stdout_pipe_text();

private:
    int pipe_read_ = -1;
    pid_t pid_ = -1;
    int port_ = 0;
    int status_ = -1;
    std::string dir_;
};

}  // namespace tooltest
