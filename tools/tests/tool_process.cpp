/*
 * Starts programs with posix_spawn, wires their descriptors to pipes, files or a pseudo-terminal,
 * and gathers what they print and how they end. The one-shot runs poll the child's outputs until
 * both close or a deadline passes, then collect the child through wait_bounded, so a hung program
 * cannot hang the test. ServeProcess leaves its child running and learns the port by polling a
 * file in its own temporary directory. There, pid_ is positive only while a child has not been
 * collected; afterwards status_ keeps its wait status, so the end can be asked for repeatedly.
 */
#include "tool_process.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace tooltest {

namespace {

using Clock = std::chrono::steady_clock;

// The pointers borrow the strings' own storage, so program and args must stay alive and unchanged
// until the spawn call returns. The closing null marks the end of the list.
std::vector<char *> argv_of(const std::string &program, const std::vector<std::string> &args) {
    std::vector<char *> v;
    v.push_back(const_cast<char *>(program.c_str()));
    for (const auto &a : args) v.push_back(const_cast<char *>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

// A file that does not exist gives an empty string, which the ServeProcess constructor relies on
// while it waits for the port file to appear.
std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Exit code from a wait status; -1 for a signal.
int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// waitpid has no timeout, so this asks without blocking every 10 ms. True means the child is
// collected and its pid must not be used again; false, after the deadline or a waitpid error,
// leaves that to the caller. The check comes before the deadline test, so a timeout of 0 still
// collects a child that has already ended.
bool wait_bounded(pid_t pid, int timeout_ms, int *status) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        pid_t r = ::waitpid(pid, status, WNOHANG);
        if (r == pid) return true;
        if (r < 0 && errno != EINTR) return false;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// The search resumes one character after each match, so overlapping matches count: "aa" is found
// twice in "aaa".
int count_of(const std::string &text, const std::string &part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A failing command is recorded as a non-fatal test failure, so the caller still runs on with
// whatever output there was.
std::string sh(const std::string &command) {
    std::string out;
    int rc = testsupport::run(command, &out);
    EXPECT_EQ(rc, 0) << command;
    return out;
}

// An exit_code of -1 covers a failed pipe, a failed spawn, death by a signal and a timeout; output
// read before a timeout is kept.
Result run_program(const std::string &program, const std::vector<std::string> &args,
                   const std::string &input, int timeout_ms) {
    Result result;
    int in[2], out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of the child, while the copies made at 0, 1
    // and 2 survive. A child that inherited in[1] would hold its own input open and never see it
    // end.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return result;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    auto argv = argv_of(program, args);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
    // The child's ends must be closed here as well: with out[1] or err[1] still open in this
    // process, the reads below would never reach end of file.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        result.err = std::string("spawn failed: ") + std::strerror(rc);
        return result;
    }
    ::fcntl(in[1], F_SETFL, O_NONBLOCK);
    // Input is written in pieces, with an offset, between reads of the output. A blocking write of
    // everything could deadlock: the child stuck on a full output pipe, this process on a full
    // input pipe.
    size_t written = 0;
    if (input.empty()) {
        ::close(in[1]);
        in[1] = -1;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    bool out_open = true, err_open = true;
    // Only the outputs keep the loop going; a child that closes both without reading its input
    // does not hold it. The 50 ms poll limit makes the deadline get checked even when nothing
    // happens.
    while ((out_open || err_open) && Clock::now() < deadline) {
        pollfd fds[3];
        nfds_t n = 0;
        int out_i = -1, err_i = -1, in_i = -1;
        // Open descriptors are packed to the front and an index of -1 means not polled this round.
        // With standard output closed and the other two open, err_i is 0, in_i is 1 and n is 2.
        if (out_open) { fds[n] = {out[0], POLLIN, 0}; out_i = static_cast<int>(n++); }
        if (err_open) { fds[n] = {err[0], POLLIN, 0}; err_i = static_cast<int>(n++); }
        if (in[1] >= 0) { fds[n] = {in[1], POLLOUT, 0}; in_i = static_cast<int>(n++); }
        if (::poll(fds, n, 50) < 0 && errno != EINTR) break;
        char buf[65536];
        auto drain = [&](int idx, int fd, std::string &to, bool &open) {
            // A hang-up can arrive while data is still in the pipe, so it leads to a read as well;
            // only a read of 0 or a real error marks the stream closed.
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t r = ::read(fd, buf, sizeof buf);
            if (r > 0) to.append(buf, static_cast<size_t>(r));
            else if (r == 0 || errno != EINTR) open = false;
        };
        drain(out_i, out[0], result.out, out_open);
        drain(err_i, err[0], result.err, err_open);
        if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = ::write(in[1], input.data() + written, input.size() - written);
            if (w > 0) written += static_cast<size_t>(w);
            // A full pipe or an interrupted call waits for another round. Any other error, or the
            // last byte written, closes the pipe, and that close is the child's end of input.
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
                ::close(in[1]);
                in[1] = -1;
            }
        }
    }
    if (in[1] >= 0) ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    // Waiting for the exit shares the same time budget: with 20000 ms allowed and outputs closed
    // after 19500, about 500 remain. A negative rest becomes 0, which still checks once.
    const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          deadline - Clock::now()).count());
    if (!wait_bounded(pid, left > 0 ? left : 0, &status)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        result.exit_code = -1;
        return result;
    }
    result.exit_code = exit_code_of(status);
    return result;
}

Result sealwire(const std::vector<std::string> &args, const std::string &input, int timeout_ms) {
    return run_program(SEALWIRE_TOOL_PATH, args, input, timeout_ms);
}

Result sealwire_on_terminal(const std::vector<std::string> &args, const std::string &typed,
                            bool input_on_terminal, bool output_on_terminal, int timeout_ms) {
    Result result;
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // process.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master < 0 || ::grantpt(master) || ::unlockpt(master) || ::ptsname_r(master, name, sizeof name)) {
        result.err = "no pseudo-terminal";
        if (master >= 0) ::close(master);
        return result;
    }
    int terminal = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    ::tcgetattr(terminal, &t);
    // With echo on, typed keys would come back through the master and mix with the captured
    // output; with output processing on, "\n" could arrive as "\r\n".
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    ::tcsetattr(terminal, TCSANOW, &t);
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return result;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (input_on_terminal) posix_spawn_file_actions_adddup2(&fa, terminal, 0);
    else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, output_on_terminal ? terminal : out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    const std::string program = SEALWIRE_TOOL_PATH;
    auto argv = argv_of(program, args);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
    // This process must also drop its terminal descriptor, or the master would not report a
    // hang-up once the child's copies are gone.
    posix_spawn_file_actions_destroy(&fa);
    ::close(terminal);
    ::close(out[1]);
    ::close(err[1]);
    if (rc == 0 && input_on_terminal) {
        // One end-of-input key ends a line in progress, the next ends the input.
        std::string keys = typed + "\x04";
        // "abc" therefore gets two end-of-input keys, while "abc\n" and empty input get one.
        if (!typed.empty() && typed.back() != '\n') keys += "\x04";
        if (::write(master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
            result.err = "typing failed; ";
    }
    const int out_fd = output_on_terminal ? master : out[0];
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    bool out_open = rc == 0, err_open = rc == 0;
    while ((out_open || err_open) && Clock::now() < deadline) {
        // poll ignores negative descriptors and reports no events for them, so slot 0 stays
        // standard output and slot 1 standard error after either closes.
        pollfd fds[2] = {{out_open ? out_fd : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
        if (::poll(fds, 2, 50) < 0 && errno != EINTR) break;
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR) (i == 0 ? out_open : err_open) = false;  // EIO: hung up
        }
    }
    ::close(master);
    ::close(out[0]);
    ::close(err[0]);
    if (rc != 0) return result;
    int status = 0;
    // This wait has its own 5 seconds on top of timeout_ms. A child killed here keeps the default
    // exit_code of -1.
    if (!wait_bounded(pid, 5000, &status)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return result;
    }
    result.exit_code = exit_code_of(status);
    return result;
}

// The constructor reports no error itself: port_ stays 0 if the directory, the spawn or the start
// fails, or if no port appears within 10 seconds, so callers must check started().
ServeProcess::ServeProcess(std::vector<std::string> args, Output output) {
    char tmpl[] = "/tmp/sealwire-serve-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir_ = tmpl;
    const std::string port_file = dir_ + "/port";
    std::vector<std::string> full = {"serve", "--port", "0", "--port-file", port_file};
    // `sealwire send` over TLS loads the system's trust store between its
    // connect and its ClientHello: under a sanitizer on a loaded machine that
    // can pass the default second for the first byte. Tests that are not
    // about that limit get the whole exchange's default for it.
    bool names_idle_limit = false;
    for (const auto &a : args) names_idle_limit = names_idle_limit || a == "--idle-timeout";
    if (!names_idle_limit) full.insert(full.end(), {"--idle-timeout", "5000"});
    // The serve tests run once with the default loops and once with the
    // number this names (see tools/tests/CMakeLists.txt).
    const char *loops = std::getenv("SEALWIRE_TEST_SERVE_LOOPS");
    bool names_loops = false;
    for (const auto &a : args) names_loops = names_loops || a == "--loops";
    // An empty variable counts as unset, and an explicit --loops from the test takes precedence
    // over it.
    if (loops && *loops && !names_loops) full.insert(full.end(), {"--loops", loops});
    full.insert(full.end(), args.begin(), args.end());
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int out_pipe[2] = {-1, -1};
    if (output == Output::closed) {
        // New descriptors take the lowest free number, so the first ones the server opens would
        // land on 0, 1 and 2 unless it prevents that.
        for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addclose(&fa, fd);
    } else {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        // If the pipe cannot be made, output falls back to the file and pipe_read_ stays -1.
        if (output == Output::unread_pipe && ::pipe2(out_pipe, O_CLOEXEC) == 0) {
            pipe_read_ = out_pipe[0];
            posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
        } else {
            posix_spawn_file_actions_addopen(&fa, 1, (dir_ + "/out").c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        posix_spawn_file_actions_addopen(&fa, 2, (dir_ + "/err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    const std::string program = SEALWIRE_TOOL_PATH;
    auto argv = argv_of(program, full);
    int rc = ::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (out_pipe[1] >= 0) ::close(out_pipe[1]);
    if (rc != 0) {
        pid_ = -1;
        return;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        std::string text = slurp(port_file);
        // The final newline shows that the number is complete; without this check a partial "543"
        // of "54321\n" would pass for the port.
        if (!text.empty() && text.back() == '\n') {
            port_ = std::atoi(text.c_str());
            return;
        }
        // A server that ends early is collected here, which stops the wait at once and keeps its
        // exit code for wait().
        int status;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A timeout leaves pid_ set, so the call can be repeated. Once collected, the stored status
// answers without another waitpid.
int ServeProcess::wait(int timeout_ms) {
    if (pid_ > 0) {
        int status = 0;
        if (!wait_bounded(pid_, timeout_ms, &status)) return -1;
        status_ = status;
        pid_ = -1;
    }
    return status_ < 0 ? -1 : exit_code_of(status_);
}

// After the child has been collected no signal is sent, since its pid may by then belong to
// another process.
int ServeProcess::stop(int timeout_ms) {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    return wait(timeout_ms);
}

std::string ServeProcess::out() const { return slurp(dir_ + "/out"); }

// Reading consumes the text, so a second call gives only what came since. The cap on reads ends
// the loop even if the server keeps writing.
std::string ServeProcess::stdout_pipe_text() {
    std::string text;
    if (pipe_read_ < 0) return text;
    ::fcntl(pipe_read_, F_SETFL, O_NONBLOCK);
    char buf[65536];
    for (int i = 0; i < 100000; ++i) {
        ssize_t n = ::read(pipe_read_, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}
std::string ServeProcess::err() const { return slurp(dir_ + "/err"); }

ServeProcess::~ServeProcess() {
    if (pid_ > 0 && stop() < 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (pipe_read_ >= 0) ::close(pipe_read_);
    if (!dir_.empty()) {
        // rmdir removes only an empty directory, so the files go first; names that were not
        // created in this run simply fail to unlink.
        for (const char *f : {"/port", "/port.tmp", "/out", "/err"}) ::unlink((dir_ + f).c_str());
        ::rmdir(dir_.c_str());
    }
}

}  // namespace tooltest
