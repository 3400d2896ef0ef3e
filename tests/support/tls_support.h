// Helpers for the TLS tests: certificates made with the openssl command,
// loopback TCP socket pairs, and openssl peers run as child processes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace testsupport {

// Certificates and keys made at test time under one temporary folder:
//   ca            a test CA (trusted through SSL_CERT_FILE in the tests)
//   server        a certificate signed by ca (also as DER files)
//   server_enc    server's key, encrypted with a pass phrase
//   self          a self-signed certificate
//   forged        same subject and issuer names as server, signed by a
//                 different key that calls itself by ca's name
//   inter         an intermediate CA signed by ca; via_inter a leaf it signs,
//                 its .pem holding the leaf and then inter (the chain), its
//                 .der the leaf alone
//   long          a leaf whose subject and issuer (long_ca) run to about
//                 300 characters; ca_and_long_ca.pem trusts both CAs
class TestCerts {
public:
    TestCerts();  // throws std::runtime_error when openssl fails
    std::string cert(const std::string &name) const { return dir_.file(name + ".pem"); }
    std::string key(const std::string &name) const { return dir_.file(name + ".key"); }
    std::string file(const std::string &name) const { return dir_.file(name); }
    // Subject and issuer in the slash-separated one-line form, as the
    // openssl command prints them.
    std::string subject(const std::string &name) const;
    std::string issuer(const std::string &name) const;

private:
    std::string name_field(const std::string &name, const char *which) const;
    TempDir dir_;
};

// A listening TCP socket on 127.0.0.1, port chosen by the system.
class Listener {
public:
    Listener();
    ~Listener();
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
    int port() const { return port_; }
    // Accepted socket or -1 after timeout_ms.
    int accept_one(int timeout_ms);

private:
    int fd_ = -1;
    int port_ = 0;
};

// Blocking TCP socket connected to 127.0.0.1:port, or -1.
int connect_loopback(int port);

// Two connected loopback TCP sockets; false on failure. Both get receive
// and send time-outs of timeout_ms so that a stuck peer cannot hang a test.
bool tcp_pair(int *client, int *server, int timeout_ms = 10000);
void set_io_timeout(int fd, int timeout_ms);
void set_nonblocking(int fd, bool on);

// A child process with pipes to its standard input and output; standard
// error goes to a file. Killed and reaped on destruction.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string> &argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    bool started() const { return pid_ > 0; }
    bool write_stdin(const std::string &bytes);
    void close_stdin();
    // Reads standard output until it holds `needle` (or count bytes) or
    // timeout_ms passes; gives all output read so far.
    std::string read_until(const std::string &needle, int timeout_ms);
    std::string read_count(size_t count, int timeout_ms);
    // The rest of the first output line that contains prefix, "" on time-out.
    std::string read_line_after(const std::string &prefix, int timeout_ms);
    const std::string &output() const { return out_; }
    std::string error_text() const;
    // Waits up to timeout_ms for the exit; exit status, or -1.
    int wait_exit(int timeout_ms);

private:
    bool read_some(int timeout_ms);
    int pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    std::string out_;
    std::string err_path_;
};

// Starts `openssl s_server` on 127.0.0.1 with an ephemeral port (read back
// from its ACCEPT line); extra arguments are appended. port 0 on failure.
// openssl: the command to run, by default the system's.
std::unique_ptr<ChildProcess> start_s_server(const std::vector<std::string> &args, int *port,
                                             const std::string &openssl = "openssl");

}  // namespace testsupport
