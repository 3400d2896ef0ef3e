// Clients for the tests that hold `sealwire serve` under load: exchanges
// through the library with every reply checked, and raw connections that
// stay silent or send a byte now and then, from chosen loopback addresses.
#pragma once

#include <string>
#include <vector>

namespace servetest {

// The body key the servers under test are started with (--key).
const char *body_key();

// One exchange with ssl_tcp_send_msg; true when the reply is the request's
// own body (unique per call) with extra 0. ms: how long the call took; why: what was wrong.
bool checked_exchange(int port, bool tls, bool aes, const std::string &body, int timeout_ms,
                      double *ms, std::string *why);

// A body unique to (who, n), of a length between 1 and about 700 bytes.
std::string body_for(int who, int n);

// A connected TCP socket from source address `from` (127.0.0.x), or -1.
int connect_from(const std::string &from, int port);

// Waits (up to wait_ms) until no connection to `port` waits in a listening
// socket's queue: the server has accepted every one made so far, so that
// the order it takes them in is the order they were made (with several
// loops, each accepting on its own, a fixed sleep does not promise that).
bool wait_until_accepted(int port, int wait_ms = 3000);

// True once the server closed or reset the socket; waits up to wait_ms.
bool closed_by_server(int fd, int wait_ms = 0);

// Raises the soft descriptor limit to at least n; false when the hard
// limit is lower.
bool raise_descriptor_limit(long n);

// A self-signed certificate and key made once (PEM files), trusted by the
// library's TLS client through SSL_CERT_FILE.
struct TestCert {
    std::string cert, key;
};
const TestCert &test_cert();

// What /proc says about a process: resident set in KiB, open descriptors.
long resident_kib(int pid);
int descriptor_count(int pid);

// The server's log lines that contain `part`.
int count_of(const std::string &text, const std::string &part);

}  // namespace servetest
