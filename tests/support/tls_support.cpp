/*
 * Sets up what a TLS test needs around the library: a folder of certificates, connected loopback
 * sockets, and openssl processes to talk to. Certificates are made in dependency order, since a
 * signed one needs its CA's files first. A child's output gathers in one growing buffer that the
 * read methods share and search from the start, so text from earlier calls still counts in later
 * ones. Reads and exit waits run against a steady-clock deadline, and the process id is cleared
 * once the child is reaped. Certificate and listener setup throws, while the socket and child
 * helpers report failure through what they return.
 */
#include "tls_support.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "loopback.h"
#include "test_cert.h"

extern char **environ;

namespace testsupport {

namespace {

// Joins standard error to the output so that the exception carries what the command printed. The
// text goes through a shell, so paths in it must already be quoted.
void must(const std::string &cmd) {
    std::string out;
    if (run(cmd + " 2>&1", &out) != 0) throw std::runtime_error(cmd + " failed: " + out);
}

long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

TestCerts::TestCerts() {
    const std::string d = dir_.path();
    // f gives the bare path for the file helpers; q gives the same path quoted for a shell command
    // line.
    auto f = [&](const std::string &name) { return d + "/" + name; };
    auto q = [&](const std::string &name) { return shell_quote(f(name)); };
    const std::string ca_subj = "/C=CN/O=Sealwire Test/CN=Sealwire Test CA";
    const std::string leaf_subj = "/C=CN/O=Sealwire Test/CN=localhost";
    write_file(f("leaf.ext"),
               "basicConstraints=critical,CA:FALSE\n"
               "keyUsage=critical,digitalSignature,keyEncipherment\n"
               "extendedKeyUsage=serverAuth\n"
               "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    const std::string ca_ext =
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign";
    // The CA and a server certificate it signs.
    make_self_signed(f("ca.key"), f("ca.pem"), ca_subj, ca_ext);
    make_signed(f("server.key"), f("server.pem"), leaf_subj, f("ca.pem"), f("ca.key"),
                f("leaf.ext"));
    must("openssl x509 -in " + q("server.pem") + " -outform DER -out " + q("server.der"));
    must("openssl pkey -in " + q("server.key") + " -outform DER -out " + q("server_key.der"));
    must("openssl pkey -in " + q("server.key") + " -aes256 -passout pass:sealwire-test -out " +
         q("server_enc.key"));
    // A self-signed certificate with names of its own.
    make_self_signed(f("self.key"), f("self.pem"), "/C=CN/O=Sealwire Self/CN=self.localhost",
                     " -addext subjectAltName=DNS:localhost");
    // A look-alike: same CA name, other key; the leaf copies server's names.
    make_self_signed(f("fake_ca.key"), f("fake_ca.pem"), ca_subj, ca_ext);
    // Subject and extensions equal server's, and the issuer name equals ca's, so only a check of
    // the signature against ca's key tells the two apart.
    make_signed(f("forged.key"), f("forged.pem"), leaf_subj, f("fake_ca.pem"), f("fake_ca.key"),
                f("leaf.ext"));
    // An intermediate CA under ca, a leaf it signs, and that leaf's file with
    // the intermediate after it: the chain a server sends.
    write_file(f("inter.ext"),
               "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
    make_signed(f("inter.key"), f("inter.pem"), "/C=CN/O=Sealwire Test/CN=Sealwire Test Intermediate",
                f("ca.pem"), f("ca.key"), f("inter.ext"));
    make_signed(f("via_inter.key"), f("via_inter_leaf.pem"), leaf_subj, f("inter.pem"),
                f("inter.key"), f("leaf.ext"));
    // The leaf has to come first: in a TLS chain the server's own certificate leads and its issuer
    // follows.
    write_file(f("via_inter.pem"), read_file(f("via_inter_leaf.pem")) + read_file(f("inter.pem")));
    must("openssl x509 -in " + q("via_inter_leaf.pem") + " -outform DER -out " + q("via_inter.der"));
    // Names of about 300 characters: a CA and a leaf it signs, and a trust
    // file holding ca and that CA.
    std::string units;
    // Each unit is 4 + 50 + 1 = 55 characters, so five add 275; the leaf's whole subject comes to
    // 309 and the CA's to 316. The length is spread over several units because X.509 limits one OU
    // value to 64 characters.
    for (char i = '1'; i <= '5'; ++i) units += "/OU=" + std::string(50, 'u') + i;
    make_self_signed(f("long_ca.key"), f("long_ca.pem"),
                     "/C=CN/O=Sealwire Test" + units + "/CN=Sealwire Long CA", ca_ext);
    make_signed(f("long.key"), f("long.pem"), "/C=CN/O=Sealwire Test" + units + "/CN=localhost",
                f("long_ca.pem"), f("long_ca.key"), f("leaf.ext"));
    write_file(f("ca_and_long_ca.pem"), read_file(f("ca.pem")) + read_file(f("long_ca.pem")));
}

std::string TestCerts::name_field(const std::string &name, const char *which) const {
    std::string out;
    if (run("openssl x509 -in " + shell_quote(cert(name)) + " -noout -nameopt compat -" + which,
            &out) != 0)
        throw std::runtime_error("openssl x509 failed");
    // "subject=/C=.../CN=...\n"
    size_t eq = out.find('=');
    // The name holds more '=' signs, so the first one is the separator. For "subject=/CN=a\n", eq
    // is 7 and end is 13, which gives 5 characters from index 8: "/CN=a".
    size_t end = out.find('\n');
    return out.substr(eq + 1, end == std::string::npos ? std::string::npos : end - eq - 1);
}

std::string TestCerts::subject(const std::string &name) const {
    return name_field(name, "subject");
}
std::string TestCerts::issuer(const std::string &name) const { return name_field(name, "issuer"); }

Listener::Listener() {
    fd_ = listen_loopback(&port_, 64);
    // A throwing constructor means the destructor does not run; no descriptor is held at this
    // point.
    if (fd_ < 0) throw std::runtime_error("listen on 127.0.0.1 failed");
}

Listener::~Listener() {
    if (fd_ >= 0) ::close(fd_);
}

int Listener::accept_one(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    // Anything but 1 is a time-out (0) or a poll error (-1); both become -1, so accept is only
    // called once a connection is waiting.
    if (::poll(&p, 1, timeout_ms) != 1) return -1;
    return ::accept(fd_, nullptr, nullptr);
}

// The caller owns the returned descriptor and must close it.
int connect_loopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void set_io_timeout(int fd, int timeout_ms) {
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. A value
    // of 0 means no time-out at all to the socket layer.
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void set_nonblocking(int fd, bool on) {
    // Starts from the current flags so that only O_NONBLOCK changes.
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

bool tcp_pair(int *client, int *server, int timeout_ms) {
    Listener l;
    // Connecting before accepting works on one thread because the kernel completes the TCP
    // handshake for a listening socket and queues the connection. The listener closes on return;
    // the accepted socket lives on.
    int c = connect_loopback(l.port());
    if (c < 0) return false;
    int s = l.accept_one(timeout_ms);
    if (s < 0) {
        ::close(c);
        return false;
    }
    // The outputs are written only on success; the caller then owns both sockets.
    set_io_timeout(c, timeout_ms);
    set_io_timeout(s, timeout_ms);
    *client = c;
    *server = s;
    return true;
}

// Failure does not throw: pid_ stays -1 and started() gives false, so callers check that before
// using the pipes.
ChildProcess::ChildProcess(const std::vector<std::string> &argv) {
    char tmpl[] = "/tmp/sealwire-child-XXXXXX";
    int err_fd = mkstemp(tmpl);
    if (err_fd < 0) return;
    err_path_ = tmpl;
    int in_pipe[2], out_pipe[2];
    // Close-on-exec keeps the parent's pipe ends out of the child. If the child held a copy of its
    // own input's write end, close_stdin() could never give it end of file. The dup2 copies at 0,
    // 1 and 2 do not carry the flag and stay open.
    if (pipe2(in_pipe, O_CLOEXEC) != 0) return;
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
    std::vector<char *> args;
    // posix_spawnp takes non-const pointers and a null-terminated list. The pointers refer to
    // argv's strings, which outlive the call.
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    // Searches PATH for the command and passes on this process's environment, including variables
    // a test has set.
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_fd);
    // Only the parent's ends are kept. With the child's write end closed here, reading gives end
    // of file once the child side closes its output.
    in_fd_ = in_pipe[1];
    out_fd_ = out_pipe[0];
}

// Closing the input first lets a child that reads to end of file finish. wait_exit(0) looks once
// without waiting; a child still running is killed and then reaped, so no zombie remains.
ChildProcess::~ChildProcess() {
    close_stdin();
    if (pid_ > 0 && wait_exit(0) == -1) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (!err_path_.empty()) unlink(err_path_.c_str());
}

// A pipe may take only part of the data, so it loops from where the last write stopped. An
// interrupted write is retried; other failures end it with false, perhaps after some bytes went
// out.
bool ChildProcess::write_stdin(const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(in_fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void ChildProcess::close_stdin() {
    if (in_fd_ >= 0) ::close(in_fd_);
    // Marks the pipe as closed, so that the destructor's call after an earlier one does nothing.
    in_fd_ = -1;
}

// Appends at most one chunk to out_. False means a time-out, an error or end of file; only after
// the last two of a read is out_fd_ closed, so later calls return at once.
bool ChildProcess::read_some(int timeout_ms) {
    if (out_fd_ < 0) return false;
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return false;
    char buf[4096];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) {
        ::close(out_fd_);
        out_fd_ = -1;
        return false;
    }
    out_.append(buf, static_cast<size_t>(n));
    return true;
}

// On time-out or end of output it returns what there is, so the caller must check that needle is
// present. A needle from earlier output matches without reading.
std::string ChildProcess::read_until(const std::string &needle, int timeout_ms) {
    const long long deadline = now_ms() + timeout_ms;
    while (out_.find(needle) == std::string::npos) {
        long long left = deadline - now_ms();
        if (left <= 0 || !read_some(static_cast<int>(left))) break;
    }
    return out_;
}

std::string ChildProcess::read_count(size_t count, int timeout_ms) {
    const long long deadline = now_ms() + timeout_ms;
    // Counts everything since the start, not just new bytes, and may return more than count
    // because a read takes whole chunks.
    while (out_.size() < count) {
        long long left = deadline - now_ms();
        if (left <= 0 || !read_some(static_cast<int>(left))) break;
    }
    return out_;
}

std::string ChildProcess::error_text() const { return read_file(err_path_); }

int ChildProcess::wait_exit(int timeout_ms) {
    if (pid_ <= 0) return -1;
    const long long deadline = now_ms() + timeout_ms;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // The system may reuse a reaped id, so it is forgotten here to keep the destructor
            // from killing a stranger. Afterwards started() is false and another wait gives -1.
            pid_ = -1;
            // Death by a signal is reported the shell's way: SIGKILL, number 9, gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (now_ms() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string ChildProcess::read_line_after(const std::string &prefix, int timeout_ms) {
    const long long deadline = now_ms() + timeout_ms;
    for (;;) {
        size_t at = out_.find(prefix);
        if (at != std::string::npos) {
            size_t nl = out_.find('\n', at);
            // A line may arrive in pieces; until its newline is there, the loop reads on rather
            // than return half a port number.
            if (nl != std::string::npos)
                return out_.substr(at + prefix.size(), nl - at - prefix.size());
        }
        long long left = deadline - now_ms();
        if (left <= 0 || !read_some(static_cast<int>(left))) return std::string();
    }
}

std::unique_ptr<ChildProcess> start_s_server(const std::vector<std::string> &args, int *port,
                                             const std::string &openssl) {
    std::vector<std::string> argv = {openssl, "s_server", "-accept", "127.0.0.1:0"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = std::make_unique<ChildProcess>(argv);
    *port = 0;
    if (!child->started()) return child;
    // It prints the port it was given: "ACCEPT 127.0.0.1:40917".
    const std::string p = child->read_line_after("ACCEPT 127.0.0.1:", 10000);
    // The rest of the line is "40917" for the example above; an empty string from a time-out
    // leaves the port at 0, though the child may still be running.
    if (!p.empty()) *port = std::atoi(p.c_str());
    return child;
}

}  // namespace testsupport
