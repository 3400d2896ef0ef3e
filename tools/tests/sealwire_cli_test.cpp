// The sealwire command driven through its command line: usage errors, the
// reference server and exchanges against it, and the codecs and ciphers
// checked against the openssl command.
#include "device_server.h"
#include "loopback.h"
#include "packet_head.h"
#include "test_cert.h"
#include "test_support.h"
#include "tls_support.h"
#include "tool_process.h"

#include <gtest/gtest.h>
#include <openssl/opensslv.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <chrono>
#include <iterator>
#include <regex>
#include <thread>
#include <unistd.h>

using testsupport::from_hex;
using testsupport::pattern_bytes;
using testsupport::read_file;
using testsupport::shell_quote;
using testsupport::TempDir;
using testsupport::to_hex;
using testsupport::write_file;
using tooltest::contains;
using tooltest::count_of;
using tooltest::sealwire;
using tooltest::ServeProcess;
using tooltest::sh;

namespace {

// A self-signed certificate and an RSA key pair, made once for the suite.
class Keys {
public:
    // The object is built on the first call and reused by later tests in the same process, so a
    // filtered run that touches no TLS or RSA test skips the slow RSA key generation.
    // Initialisation of a function-local static is also thread-safe in C++.
    static Keys &get() {
        static Keys keys;
        return keys;
    }
    // Paths of PEM files, not their contents. They stay usable because the object that owns the
    // directory is a static that lasts until the process ends.
    std::string cert, cert_key, rsa_private, rsa_public;

private:
    // The paths are assigned in the body, not in an initialiser list: dir_ is declared after the
    // strings, so it is constructed after them and could not yet be asked for a file name while
    // they are being initialised.
    Keys() {
        cert = dir_.file("server.crt");
        cert_key = dir_.file("server.key");
        rsa_private = dir_.file("rsa.pem");
        rsa_public = dir_.file("rsa_pub.pem");
        // ADD_FAILURE records the problem and goes on. The ASSERT macros cannot be used here,
        // because they return from the function and a constructor may not return a value. The
        // failure counts against whichever test called get() first.
        if (!testsupport::make_test_certificate(cert, cert_key)) ADD_FAILURE() << "no test certificate";
        // The && chain derives the public key from the private one only when that was written. The
        // 2048 bits matter to the RSA test, which counts on output blocks of 256 bytes.
        sh("openssl genrsa -out " + rsa_private + " 2048 2>/dev/null && openssl rsa -in " +
           rsa_private + " -pubout -out " + rsa_public + " 2>/dev/null");
    }
    // Holds the four files; its lifetime is what keeps the paths above valid.
    TempDir dir_;
};

// A loopback port where nothing listens: bound, never listening.
class DeadPort {
public:
    // A string, because it goes straight into a command line.
    std::string port() const { return std::to_string(bound_.port()); }

private:
    testsupport::BoundPort bound_;
};

// A raw client: connects, writes bytes, and reads until the server closes
// (bounded by a receive time-out).
std::string raw_exchange(int port, const std::string &bytes, bool *closed_by_server) {
    // Speaks plain TCP without the library or the tool, so tests can send malformed bytes or
    // nothing at all and see exactly what comes back. The result is whatever arrived before the
    // end, also when the connection failed or the wait ran out.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Five seconds for each recv. A server that neither answers nor closes makes recv fail with a
    // time-out, and *closed_by_server then stays false. Tests that demand a cut-off in under four
    // seconds rely on this being longer.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // INADDR_LOOPBACK is in host byte order, so it needs htonl just as the port needs htons.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    std::string got;
    *closed_by_server = false;
    // When the connection is refused the function returns an empty string with *closed_by_server
    // false, which a caller can tell from a server that accepted and closed without a reply.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        // An empty string makes a silent client: connected, but sending nothing. MSG_NOSIGNAL
        // matters because a server may already have hung up on us, and SIGPIPE would kill the
        // whole test process.
        if (!bytes.empty()) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        char buf[4096];
        // Bounds the exchange at 1000 reads of up to 4096 bytes, about 4 MB, so a server that kept
        // sending could not hold the test for ever.
        for (int i = 0; i < 1000; ++i) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // TCP may deliver a reply in pieces, so data is gathered until recv gives something
            // else. Zero is an orderly close; ECONNRESET counts as a close too, since a server
            // that closes with our bytes still unread resets the connection. A time-out is
            // neither.
            if (n > 0) {
                got.append(buf, static_cast<size_t>(n));
                continue;
            }
            *closed_by_server = n == 0 || errno == ECONNRESET;
            break;
        }
    }
    ::close(fd);
    return got;
}

std::vector<std::string> send_args(const ServeProcess &s, std::vector<std::string> more) {
    std::vector<std::string> a = {"send", "--ip", "127.0.0.1", "--port", std::to_string(s.port())};
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

// The length of 14 is used in two ways: AES tests pad it with two zero bytes to build the key for
// openssl, and the DES test takes just its first 8 characters.
const char kKey[] = "k3y-for-tests!";  // shorter than AES-128's 16 bytes: completed with zeros

}  // namespace

// Each row runs the command with one mistake and expects exit code 2, a message that holds the
// given text, and nothing on standard output. No server is running: the rows expect refusal of the
// arguments themselves, so the ports they name need not answer.
TEST(SealwireUsage, BadArgumentsExitTwoNamingTheArgument) {
    // named is a fragment to look for on standard error. A bare option name checks that the right
    // argument is blamed; a longer phrase also fixes the wording.
    struct Case {
        std::vector<std::string> args;
        std::string named;
    };
    // Several rows sit just outside a range or a format: 70000 is above the last port 65535,
    // keygen takes 1 to 255 so 256 is refused, "abc" is three hex digits and thus not whole bytes,
    // and "1100" decodes to 11 00, whose second byte is the zero that the message counts as byte
    // 2. The same arguments appear more than once where one message must hold several texts.
    const Case cases[] = {
        {{"send", "--port", "5"}, "--ip"},
        {{"send", "--ip", "127.0.0.1", "--port", "70000"}, "--port"},
        {{"send", "--ip", "localhost.x", "--port", "1"}, "--ip"},
        {{"send", "--ip", "127.0.0.1", "--port", "1", "--aes"}, "--key"},
        {{"send", "--ip", "127.0.0.1", "--port", "1", "--cmd", "-1"}, "--cmd"},
        {{"send", "--ip", "127.0.0.1", "--port", "1", "--data", "x", "--file", "f"}, "--file"},
        {{"send", "--ip", "127.0.0.1", "--port", "1", "--bogus"}, "--bogus"},
        // An unknown option is named even when a required one is missing too.
        {{"send", "--bogus"}, "unknown option '--bogus'"},
        {{"packet", "parse", "--frob", "1"}, "unknown option '--frob'"},
        {{"md5", "stray"}, "unexpected argument 'stray'"},
        // An empty key is refused before anything runs, from every command.
        {{"send", "--ip", "127.0.0.1", "--port", "1", "--key", "", "--data", "x"}, "--key"},
        {{"packet", "gen", "--key", "", "--data", "x"}, "--key"},
        {{"enc", "--cipher", "aes", "--key", "", "--data", "x"}, "--key: must not be empty"},
        {{"serve", "--port", "0", "--key", ""}, "--key"},
        {{"cert", "--days", "0"}, "--days"},
        {{"cert", "--ip", "300.1.2.3"}, "--ip"},
        {{"cert", "--ip", "::1%lo"}, "--ip"},
        {{"send", "--ip", "fe80::g", "--port", "1"}, "--ip"},
        {{"send", "--ip", "::1%", "--port", "1"}, "--ip"},
        {{"send", "--ip", "[::1]", "--port", "1"}, "--ip"},
        {{"cert", "--dns", "a,b"}, "--dns"},
        // What is not a host name: a lone "-", an empty label, a wildcard
        // over nothing, a label ending in "-", an address with a blank.
        {{"cert", "--dns", "-"}, "--dns"},
        {{"cert", "--dns", "a..b"}, "--dns"},
        {{"cert", "--dns", "*."}, "--dns"},
        {{"cert", "--dns", "*.com"}, "--dns"},
        {{"cert", "--dns", "dev-.local"}, "--dns"},
        {{"cert", "--dns", "dev.local."}, "--dns"},
        {{"cert", "--ip", " 1.2.3.4"}, "--ip"},
        {{"cert", "--cn", ""}, "--cn"},
        {{"serve", "--port", "0", "--tls"}, "--cert"},
        {{"serve", "--port", "0", "--threads", "0"}, "--threads"},
        {{"serve", "--port", "0", "--reply", "/nonexistent/reply"}, "--reply"},
        {{"serve"}, "--port"},
        {{"enc", "--cipher", "rc4", "--key", "k"}, "--cipher"},
        {{"enc", "--cipher", "aes"}, "--key"},
        {{"dec", "--cipher", "rsa", "--type", "2"}, "--pem"},
        {{"keygen", "256"}, "N"},
        {{"packet"}, "subcommand"},
        {{"packet"}, "gen ("},
        {{"packet"}, "parse ("},
        {{"frobnicate"}, "frobnicate"},
        // A slip of the finger gets the nearest name.
        {{"sned", "--data", "x"}, "unknown command 'sned': did you mean 'send'?"},
        {{"packet", "gne"}, "unexpected argument 'gne': did you mean 'gen'?"},
        {{"send", "--ip", "127.0.0.1", "--port", "1", "--tsl"}, "'--tsl': did you mean '--tls'?"},
        // A refused number says which are valid.
        {{"keygen", "abc"}, "'abc' is not valid: give a whole number from 1 to 255"},
        {{"send", "--ip", "127.0.0.1", "--port", "abc"}, "whole number from 1 to 65535"},
        {{"serve", "--port", "-5"}, "whole number from 0 to 65535 (0: a free one)"},
        // Files that do not exist are usage errors, whichever option names them.
        {{"md5", "--file", "/nonexistent/input"}, "--file"},
        {{"send", "--ip", "127.0.0.1", "--port", "1", "--tls", "--ca", "/nonexistent/ca"}, "--ca"},
        {{"serve", "--port", "0", "--tls", "--cert", "/nonexistent/c", "--cert-key", "/nonexistent/k"},
         "--cert"},
        // --key-hex: whole bytes, none of them zero, and not beside --key.
        {{"enc", "--cipher", "aes", "--key-hex", "abc", "--data", "x"}, "even number of hex digits"},
        {{"enc", "--cipher", "aes", "--key-hex", "zz", "--data", "x"}, "--key-hex"},
        {{"enc", "--cipher", "aes", "--key-hex", "1100", "--data", "x"}, "byte 2 of the key is zero"},
        {{"enc", "--cipher", "aes", "--key", "k", "--key-hex", "11", "--data", "x"}, "--key"},
        {{"packet", "gen", "--aes", "--data", "x"}, "--aes needs a key"},
    };
    for (const Case &c : cases) {
        auto r = sealwire(c.args);
        // The command line joined for the failure message, so that a failing row can be found in
        // the table.
        std::string line;
        for (const auto &a : c.args) line += a + " ";
        EXPECT_EQ(r.exit_code, 2) << line << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, c.named)) << line << "\n" << r.err;
        // A refused command leaves standard output empty, so a script that reads it gets nothing
        // it could take for a result.
        EXPECT_TRUE(r.out.empty()) << line;
    }
}

// The usage line is derived from the words of the command: {"packet", "gen"} must print "Usage:
// sealwire packet gen", and the empty list stands for the tool's own help, "Usage: sealwire".
TEST(SealwireUsage, EveryCommandHasHelp) {
    const std::vector<std::vector<std::string>> commands = {
        {},        {"send"}, {"serve"}, {"packet", "gen"}, {"packet", "parse"}, {"enc"},
        {"dec"},   {"b64"},  {"md5"},   {"keygen"},        {"demo"},            {"cert"}};
    // args is a copy, since --help is appended to it below. The expected usage text is built
    // first, so that --help does not become part of it.
    for (auto args : commands) {
        std::string usage = "Usage: sealwire";
        for (const auto &a : args) usage += " " + a;
        args.push_back("--help");
        auto r = sealwire(args);
        EXPECT_EQ(r.exit_code, 0) << usage;
        EXPECT_TRUE(contains(r.out, usage)) << r.out;
    }
}

// An IPv6 literal, with a scope or not, goes to the library, which
// connects to it: refused by a bound ::1 port that does not listen.
TEST(SealwireSend, IPv6LiteralsAreConnectedTo) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        GTEST_SKIP() << "no IPv6 loopback address";
    }
    ASSERT_EQ(0, ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len));
    const std::string port = std::to_string(ntohs(a.sin6_port));
    for (const char *ip : {"::1", "::1%lo"}) {
        SCOPED_TRACE(ip);
        auto r = sealwire({"send", "--ip", ip, "--port", port, "--data", "hi"});
        EXPECT_EQ(r.exit_code, 7);  // could not connect
        EXPECT_TRUE(contains(r.err, "result -2 (SSL_TCP_ERR_CONNECT")) << r.err;
        EXPECT_TRUE(contains(r.err, std::string("library: connect to [") + ip + "]:" + port +
                                        " refused (111)"))
            << r.err;
    }
    ::close(fd);
}

TEST(SealwireSend, NothingListeningExitsSevenWithResultMinusTwo) {
    DeadPort dead;
    auto r = sealwire({"send", "--ip", "127.0.0.1", "--port", dead.port(), "--data", "hi"});
    EXPECT_EQ(r.exit_code, 7);
    EXPECT_TRUE(contains(r.err, "result -2 (SSL_TCP_ERR_CONNECT")) << r.err;
    EXPECT_TRUE(contains(r.err, "detail error code 4 (connect)")) << r.err;
    // The library's words for it, not its log, which only -v shows.
    EXPECT_TRUE(contains(r.err, "library: connect to 127.0.0.1:" + dead.port() + " refused (111)"))
        << r.err;
    EXPECT_FALSE(contains(r.err, "SSL ")) << r.err;
    EXPECT_TRUE(r.out.empty());

    auto v = sealwire({"-v", "send", "--ip", "127.0.0.1", "--port", dead.port(), "--data", "hi"});
    EXPECT_EQ(v.exit_code, 7);
    EXPECT_TRUE(contains(v.err, "SSL ERROR\t<ssl_tcp_client::tcp_connect>\t<")) << v.err;
    EXPECT_TRUE(contains(v.err, "SSL INFO \t<ssl_init>\t<")) << v.err;

    // --quiet keeps the library's log away even with -v; the tool's own
    // lines stay, the library's explanation among them.
    auto q = sealwire({"--quiet", "-v", "send", "--ip", "127.0.0.1", "--port", dead.port(), "--data",
                       "hi"});
    EXPECT_EQ(q.exit_code, 7);
    EXPECT_TRUE(contains(q.err, "result -2")) << q.err;
    EXPECT_FALSE(contains(q.err, "SSL ")) << q.err;
    EXPECT_EQ(count_of(q.err, "library: connect to"), 1) << q.err;
}

// Several devices (--ip/--port pairs and a --devices file) get the same
// request in one batch: one line each, in the order given, a failed one
// with its result and detail; exit 1 when any failed. A bad file line is a
// usage error naming it.
TEST(SealwireSend, SeveralDevicesGetOneLineEachInOrder) {
    ServeProcess server({});
    ASSERT_TRUE(server.started()) << server.err();
    DeadPort dead;
    testsupport::TempDir dir;
    const std::string port = std::to_string(server.port());
    testsupport::write_file(dir.file("devices"), "# the fleet\n127.0.0.1:" + port + "\n\n127.0.0.1:" +
                                                     dead.port() + "\n");
    auto r = sealwire({"--quiet", "send", "--ip", "127.0.0.1", "--port", port, "--device",
                       "127.0.0.1:" + port, "--devices", dir.file("devices"), "--parallel", "2",
                       "--data", "hello"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "127.0.0.1:" + port + " result 0 (SSL_TCP_OK) extra 0 bytes 5\n" +
                         "127.0.0.1:" + port + " result 0 (SSL_TCP_OK) extra 0 bytes 5\n" +
                         "127.0.0.1:" + port + " result 0 (SSL_TCP_OK) extra 0 bytes 5\n" +
                         "127.0.0.1:" + dead.port() +
                         " result -2 (SSL_TCP_ERR_CONNECT: TCP connect or TLS set-up failed) detail 4,0,111\n");
    EXPECT_TRUE(contains(r.err, "4 devices, 3 answered, 1 failed")) << r.err;

    testsupport::write_file(dir.file("bad"), "127.0.0.1:" + port + "\nlocalhost\n");
    auto bad = sealwire({"send", "--devices", dir.file("bad"), "--data", "x"});
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_TRUE(contains(bad.err, "line 2: 'localhost' is not ADDRESS:PORT")) << bad.err;
}

// Plain, AES and TLS exchanges between the two commands, small and large
// bodies, text and binary.
TEST(SealwireExchange, ServeAndSendTalkPlainAesAndTls) {
    const Keys &keys = Keys::get();
    ServeProcess plain({"--key", kKey});
    ServeProcess tls({"--key", kKey, "--tls", "--cert", keys.cert, "--cert-key", keys.cert_key});
    ASSERT_TRUE(plain.started()) << plain.err();
    ASSERT_TRUE(tls.started()) << tls.err();

    struct Case {
        bool tls, aes;
        std::string body;
    };
    const std::string big = pattern_bytes(300000, 7);
    const Case cases[] = {
        {false, false, "hello device"}, {false, true, "hello device"},
        {true, false, "hello device"},  {true, true, "hello device"},
        {false, false, big},            {false, true, big},
        {true, true, big},
    };
    int exchanges_plain = 0, exchanges_tls = 0;
    for (const Case &c : cases) {
        ServeProcess &server = c.tls ? tls : plain;
        (c.tls ? exchanges_tls : exchanges_plain)++;
        std::vector<std::string> more = {"--cmd", "42", "--key", kKey};
        if (c.tls) more.push_back("--tls");
        if (c.aes) more.push_back("--aes");
        auto r = sealwire(send_args(server, more), c.body);
        SCOPED_TRACE(std::string(c.tls ? "tls " : "") + (c.aes ? "aes " : "") +
                     std::to_string(c.body.size()));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(r.out == c.body) << "reply of " << r.out.size() << " bytes";
        EXPECT_TRUE(contains(r.err, "result 0 (SSL_TCP_OK), reply extra 0")) << r.err;
    }
    EXPECT_EQ(plain.stop(), 0);
    EXPECT_EQ(tls.stop(), 0);
    // One log line per exchange, with what the server saw.
    EXPECT_EQ(count_of(plain.out(), "result=ok"), exchanges_plain) << plain.out();
    EXPECT_EQ(count_of(tls.out(), "result=ok"), exchanges_tls) << tls.out();
    EXPECT_EQ(count_of(plain.out(), "tls=no cmd=42 aes=yes"), 2) << plain.out();
    // The group is the one both sides' defaults agree on, which the system's
    // configuration and OpenSSL's series decide.
    const std::regex aes_tls("tls=1\\.3 group=[A-Za-z0-9_-]+ cmd=42 aes=yes");
    const std::string tls_log = tls.out();
    EXPECT_EQ(std::distance(std::sregex_iterator(tls_log.begin(), tls_log.end(), aes_tls),
                            std::sregex_iterator()),
              2)
        << tls_log;
    EXPECT_TRUE(contains(plain.err(), "stopped after " + std::to_string(exchanges_plain) +
                                          " exchanges (0 failed)")) << plain.err();
}

// The README's example of "Authenticating the device": a CA and a device
// certificate naming 127.0.0.1, made with the openssl command; serve prints
// the pin that openssl computes; send checks the server the ways it offers.
TEST(SealwireExchange, SendChecksTheTlsServer) {
    TempDir dir;
    const std::string d = shell_quote(dir.path()) + "/";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    sh("openssl req -x509" + ec + " -days 3650 -subj '/CN=Device CA' -keyout " + d +
       "ca.key -out " + d + "ca.pem 2>/dev/null");
    sh("openssl req" + ec + " -subj '/CN=device 127.0.0.1' -keyout " + d + "device.key -out " +
       d + "device.csr 2>/dev/null");
    write_file(dir.file("device.ext"), "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\n");
    sh("openssl x509 -req -in " + d + "device.csr -CA " + d + "ca.pem -CAkey " + d +
       "ca.key -CAcreateserial -days 825 -extfile " + d + "device.ext -out " + d +
       "device.pem 2>/dev/null");
    sh("openssl req -x509" + ec + " -days 1 -subj /CN=other -keyout " + d + "other.key -out " +
       d + "other.pem 2>/dev/null");
    auto pin_of = [&](const std::string &cert) {
        return "sha256//" + sh("openssl x509 -in " + d + cert + " -pubkey -noout | openssl pkey "
                               "-pubin -outform der | openssl dgst -sha256 -binary | "
                               "openssl base64 -A");
    };
    const std::string pin = pin_of("device.pem");
    ServeProcess server({"--tls", "--cert", dir.file("device.pem"), "--cert-key",
                         dir.file("device.key")});
    ASSERT_TRUE(server.started()) << server.err();
    for (int i = 0; i < 100 && !contains(server.out(), "certificate pin "); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(contains(server.out(), "\ncertificate pin " + pin + "\n")) << server.out();

    struct Case {
        std::vector<std::string> check;
        int exit_code;
        std::string why;  // on standard error (the tool's or the library's lines)
        bool unchecked;   // the warning that nothing was checked
    };
    const std::string bad_pin = "sha256//" + pin.substr(9);
    const std::string no_issuer = "certificate verify failed: unable to get local issuer certificate";
    const Case cases[] = {
        {{"--verify", "host", "--ca", dir.file("ca.pem")}, 0, "", false},
        {{"--verify", "chain", "--ca", dir.file("ca.pem")}, 0, "", false},
        {{"--ca", dir.file("ca.pem")}, 0, "", false},  // --ca alone: chain
        {{"--pin", pin}, 0, "", false},
        {{"--pin", pin_of("other.pem"), "--pin", pin}, 0, "", false},
        {{"--pin", pin, "--ca", dir.file("other.pem")}, 60, no_issuer, false},
        {{"--verify", "none"}, 0, "", false},
        {{}, 0, "sealwire send: warning: the device was not authenticated; check it with --ca, "
                "--pin or a pins file (see sealwire pin)", true},
        {{"--verify", "host"}, 60, no_issuer, false},
        {{"--verify", "host", "--ca", dir.file("other.pem")}, 60, no_issuer, false},
        {{"--ca", dir.file("other.pem")}, 60, no_issuer, false},  // no longer ignored
        {{"--pin", pin_of("other.pem")}, 60, "server public key matches no SEALWIRE_TLS_PIN", false},
        // Checked by the tool before anything is sent.
        {{"--pin", bad_pin}, 2,
         "--pin: not sha256// and the base64 of 32 bytes (44 characters): " + bad_pin, false},
        {{"--pin", pin + "="}, 2, "--pin: not sha256//", false},
        {{"--pin", pin + ";" + pin}, 2, "--pin: not sha256//", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.check));
        std::vector<std::string> more = {"--tls", "--data", "hello"};
        more.insert(more.end(), c.check.begin(), c.check.end());
        auto r = sealwire(send_args(server, more));
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_EQ(r.out, c.exit_code == 0 ? "hello" : "");
        EXPECT_TRUE(contains(r.err, c.why)) << r.err;
        EXPECT_EQ(c.unchecked, contains(r.err, "not authenticated")) << r.err;
    }
    // The checks belong to TLS, and --verify takes only its three words.
    EXPECT_EQ(sealwire(send_args(server, {"--verify", "host", "--data", "x"})).exit_code, 2);
    EXPECT_EQ(sealwire(send_args(server, {"--tls", "--verify", "hots", "--data", "x"})).exit_code, 2);
    // An empty pin (a shell variable that expanded to nothing) is no pin
    // check at all: a usage error, not an unchecked exchange.
    EXPECT_EQ(sealwire(send_args(server, {"--tls", "--pin", "", "--data", "x"})).exit_code, 2);
    EXPECT_EQ(sealwire(send_args(server, {"--tls", "--pin", pin, "--pin", "", "--data", "x"})).exit_code, 2);
}

// sealwire pin: the pins-file line of a device, over IPv4 and IPv6, and the
// flow the README shows: scan the device once, put the line in the file, and
// send checks it by the file alone. Pins are computed by the openssl command.
TEST(SealwirePin, TheLineOfADeviceGoesIntoThePinsFile) {
    TempDir dir;
    const std::string d = shell_quote(dir.path()) + "/";
    for (const char *name : {"device", "other"})
        testsupport::make_self_signed(dir.file(std::string(name) + ".key"),
                                      dir.file(std::string(name) + ".pem"),
                                      std::string("/CN=") + name + " 7");
    auto pin_of = [&](const std::string &cert) {
        return "sha256//" + sh("openssl x509 -in " + d + cert + " -pubkey -noout | openssl pkey "
                               "-pubin -outform der | openssl dgst -sha256 -binary | "
                               "openssl base64 -A");
    };
    const std::string end_date =  // notAfter=Dec 27 01:02:03 2026 GMT
        sh("openssl x509 -in " + d + "device.pem -noout -enddate").substr(9);
    ServeProcess v4({"--tls", "--cert", dir.file("device.pem"), "--cert-key", dir.file("device.key")});
    ServeProcess v6({"--bind", "::1", "--tls", "--cert", dir.file("device.pem"), "--cert-key",
                     dir.file("device.key")});
    ServeProcess other({"--tls", "--cert", dir.file("other.pem"), "--cert-key", dir.file("other.key")});
    ServeProcess other6({"--bind", "::1", "--tls", "--cert", dir.file("other.pem"), "--cert-key",
                         dir.file("other.key")});
    ServeProcess plain({});
    for (ServeProcess *s : {&v4, &v6, &other, &other6, &plain}) ASSERT_TRUE(s->started()) << s->err();
    const std::string pin = pin_of("device.pem");

    auto file = sealwire({"pin", "--cert", dir.file("device.pem")});
    EXPECT_EQ(0, file.exit_code) << file.err;
    EXPECT_EQ(pin + "\n", file.out);

    struct Scan {
        std::string ip;
        int port;
        std::string line;
    } scans[] = {{"127.0.0.1", v4.port(), "127.0.0.1:" + std::to_string(v4.port())},
                 {"::1", v6.port(), "[::1]:" + std::to_string(v6.port())}};
    std::string pins_file = "# scanned by sealwire pin\n";
    for (const Scan &sc : scans) {
        SCOPED_TRACE(sc.ip);
        auto r = sealwire({"--quiet", "pin", "--ip", sc.ip, "--port", std::to_string(sc.port)});
        EXPECT_EQ(0, r.exit_code) << r.err;
        EXPECT_EQ(sc.line + " " + pin + "\n", r.out);
        EXPECT_TRUE(contains(r.err, "sealwire pin: subject CN = device 7\n")) << r.err;
        EXPECT_TRUE(contains(r.err, "sealwire pin: expires " + end_date)) << r.err << end_date;
        pins_file += r.out;
    }
    write_file(dir.file("pins"), pins_file);
    const std::string env = "SEALWIRE_TLS_PINS_FILE=" + dir.file("pins");
    struct Send {
        const char *name;
        std::string ip;
        int port;
        int exit_code;
        std::string why;
    } sends[] = {
        {"IPv4 device in the file", "127.0.0.1", v4.port(), 0, ""},
        {"IPv6 device in the file", "::1", v6.port(), 0, ""},
        {"IPv6 device not in the file", "::1", other6.port(), 60,
         "no pin for [::1]:" + std::to_string(other6.port()) + " in "},
        {"a device not in the file", "127.0.0.1", other.port(), 60,
         "no pin for 127.0.0.1:" + std::to_string(other.port()) + " in " + "SEALWIRE_TLS_PINS_FILE='" +
             dir.file("pins") + "', and no SEALWIRE_TLS_PIN"},
    };
    for (const Send &sd : sends) {
        SCOPED_TRACE(sd.name);
        auto r = tooltest::run_program("/usr/bin/env", {env, SEALWIRE_TOOL_PATH, "send", "--tls",
                                                        "--ip", sd.ip, "--port",
                                                        std::to_string(sd.port), "--data", "hi"});
        EXPECT_EQ(sd.exit_code, r.exit_code) << r.err;
        EXPECT_TRUE(contains(r.err, sd.why)) << r.err;
        EXPECT_FALSE(contains(r.err, "not authenticated")) << r.err;
    }

    struct Failure {
        std::vector<std::string> args;
        int exit_code;
        std::string why;
    } failures[] = {
        {{"--ip", "127.0.0.1", "--port", std::to_string(plain.port())}, 1, "TLS handshake failed"},
        {{"--ip", "127.0.0.1", "--port", DeadPort().port()}, 1, "cannot connect: Connection refused"},
        {{}, 2, "pin needs --ip and --port (a device) or --cert (a file)"},
        {{"--ip", "127.0.0.1"}, 2, "--port"},
        {{"--ip", "localhost", "--port", "1"}, 2, "not an IPv4 or IPv6 literal: localhost"},
        {{"--cert", dir.file("device.pem"), "--ip", "127.0.0.1", "--port", "1"}, 2, "excludes"},
        {{"--cert", dir.file("device.key")}, 1, "no PEM certificate in " + dir.file("device.key")},
    };
    for (const Failure &f : failures) {
        SCOPED_TRACE(testing::PrintToString(f.args));
        std::vector<std::string> args = {"pin"};
        args.insert(args.end(), f.args.begin(), f.args.end());
        auto r = sealwire(args);
        EXPECT_EQ(f.exit_code, r.exit_code) << r.err;
        EXPECT_EQ("", r.out);
        EXPECT_TRUE(contains(r.err, f.why)) << r.err;
    }
}

// A CA (host_ca.pem/.key) and a client certificate it signed for `subject`
// (host.pem/.key) in dir; gives the CA extensions, for look-alike CAs.
static std::string make_host_certificate(TempDir &dir, const std::string &subject) {
    // A CA must be marked as one and be allowed to sign certificates, or chain verification
    // refuses what it issued. A caller that builds a second CA needs the same extensions, so that
    // the key is the one difference left.
    const std::string ca_ext =
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign";
    testsupport::make_self_signed(dir.file("host_ca.key"), dir.file("host_ca.pem"), "/CN=host CA",
                                  ca_ext);
    // clientAuth is the purpose a TLS server looks for in a client's certificate. The file stays
    // in dir under the name ext, and a caller may sign more certificates with it.
    write_file(dir.file("ext"), "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n");
    testsupport::make_signed(dir.file("host.key"), dir.file("host.pem"), subject,
                             dir.file("host_ca.pem"), dir.file("host_ca.key"), dir.file("ext"));
    return ca_ext;
}

// A device that requires a client certificate its CA signed (Python's ssl):
// send presents --client-cert and --client-key, and only then gets through.
TEST(SealwireExchange, SendPresentsTheHostCertificate) {
    TempDir dir;
    make_host_certificate(dir, "/CN=host-7");
    testsupport::make_self_signed(dir.file("stranger.key"), dir.file("stranger.pem"), "/CN=host-7");
    testsupport::make_self_signed(dir.file("device.key"), dir.file("device.pem"), "/CN=device");
    testsupport::ChildProcess device({"/usr/bin/python3", SEALWIRE_TEST_DIR "/support/tls_device.py",
                                      "--client-ca", dir.file("host_ca.pem"),
                                      dir.file("device.pem"), dir.file("device.key")});
    const std::string first = device.read_until("\n", 10000);
    const std::string port = first.substr(0, first.find('\n'));
    ASSERT_FALSE(port.empty()) << device.error_text();
    struct Case {
        const char *cert;  // "" none
        int exit_code;
    } cases[] = {{"host", 0}, {"", 35}, {"stranger", 35}};
    for (const Case &c : cases) {
        SCOPED_TRACE(*c.cert ? c.cert : "no certificate");
        std::vector<std::string> args = {"send", "--ip", "127.0.0.1", "--port", port, "--tls",
                                         "--data", "hello"};
        if (*c.cert) {
            const std::string base = dir.file(c.cert);
            args.insert(args.end(), {"--client-cert", base + ".pem", "--client-key", base + ".key"});
        }
        auto r = sealwire(args);
        // Under TLS 1.3 the device refuses after the host's side of the
        // handshake: its alert is read as the refused handshake (35), unless
        // the device had closed before the request's write (55).
        if (c.exit_code == 35) EXPECT_TRUE(r.exit_code == 35 || r.exit_code == 55) << r.exit_code << r.err;
        else EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_EQ(r.out, c.exit_code == 0 ? "hello" : "");
        // The device's line for this connection: the last one so far.
        const size_t lines = 2 + static_cast<size_t>(&c - cases);
        for (int i = 0; i < 50 && static_cast<size_t>(count_of(device.output(), "\n")) < lines; ++i)
            device.read_count(device.output().size() + 1, 100);
        const std::string &out = device.output();
        const size_t end = out.rfind('\n'), start = out.rfind('\n', end - 1) + 1;
        const std::string line = out.substr(start, end - start);
        EXPECT_TRUE(contains(line, c.exit_code == 0 ? " client=host-7" : "handshake=0")) << line;
    }
    // Both or neither.
    auto half = sealwire({"send", "--ip", "127.0.0.1", "--port", port, "--tls", "--client-cert",
                          dir.file("host.pem"), "--data", "x"});
    EXPECT_EQ(half.exit_code, 2);
    EXPECT_TRUE(contains(half.err, "--client-key")) << half.err;
}

// serve --client-ca is a device that asks for the host's certificate: the
// tool's own exchange and openssl s_client get through with a certificate
// the CA signed, and are refused without one or with a look-alike; the
// exchange line names the subject. Without --client-ca nothing is asked.
TEST(SealwireExchange, ServeWithClientCaAsksForACertificateItsCaSigned) {
    TempDir dir;
    const std::string ca_ext = make_host_certificate(dir, "/O=Fleet/CN=host-7");
    // The same names from a CA of the same name but another key.
    testsupport::make_self_signed(dir.file("fake_ca.key"), dir.file("fake_ca.pem"), "/CN=host CA",
                                  ca_ext);
    testsupport::make_signed(dir.file("stranger.key"), dir.file("stranger.pem"),
                             "/O=Fleet/CN=host-7", dir.file("fake_ca.pem"),
                             dir.file("fake_ca.key"), dir.file("ext"));
    // A subject with a quote and a backslash, which the line's value escapes.
    testsupport::make_signed(dir.file("odd.key"), dir.file("odd.pem"),
                             "/O=Fleet/CN=host-8\" forged=1 \\\\y", dir.file("host_ca.pem"),
                             dir.file("host_ca.key"), dir.file("ext"));
    testsupport::make_self_signed(dir.file("device.key"), dir.file("device.pem"), "/CN=device");
    const std::vector<std::string> tls = {"--tls", "--cert", dir.file("device.pem"), "--cert-key",
                                          dir.file("device.key")};
    std::vector<std::string> asking = tls;
    asking.insert(asking.end(), {"--client-ca", dir.file("host_ca.pem")});
    ServeProcess server(asking), plain_tls(tls);
    ASSERT_TRUE(server.started()) << server.err();
    ASSERT_TRUE(plain_tls.started()) << plain_tls.err();
    // The log line of exchange n, once it is written (bounded wait).
    auto exchange_line = [](const ServeProcess &s, int n) {
        const std::string start = "exchange " + std::to_string(n) + " ";
        for (int i = 0; i < 250; ++i) {
            const std::string out = s.out();
            const size_t at = out.find(start);
            const size_t end = at == std::string::npos ? at : out.find('\n', at);
            if (end != std::string::npos) return out.substr(at, end - at);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::string("(no line for exchange ") + std::to_string(n) + ")";
    };
    // A refused handshake's line carries OpenSSL's reason for it.
    struct Case {
        const char *cert;  // "" none
        bool accepted;
        const char *reason;
        const char *client;  // the line's field when accepted
    } cases[] = {{"host", true, "", " client=\"/O=Fleet/CN=host-7\" "},
                 {"odd", true, "", " client=\"/O=Fleet/CN=host-8\\\" forged=1 \\\\y\" "},
                 {"", false, "peer did not return a certificate", ""},
                 {"stranger", false, "certificate verify failed", ""}};
    int exchanges = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(*c.cert ? c.cert : "no certificate");
        // The library's exchange, through send.
        std::vector<std::string> args = {"send", "--ip", "127.0.0.1", "--port",
                                         std::to_string(server.port()), "--tls", "--verify",
                                         "none", "--data", "hello"};
        if (*c.cert) {
            const std::string base = dir.file(c.cert);
            args.insert(args.end(), {"--client-cert", base + ".pem", "--client-key", base + ".key"});
        }
        auto r = sealwire(args);
        // Under TLS 1.3 the device refuses after the host's handshake is done:
        // its alert reads as the refused handshake (35), or the request's
        // write fails when the device had closed already (55).
        if (c.accepted) EXPECT_EQ(r.exit_code, 0) << r.err;
        else EXPECT_TRUE(r.exit_code == 35 || r.exit_code == 55) << r.exit_code << r.err;
        EXPECT_EQ(r.out, c.accepted ? "hello" : "");
        std::string line = exchange_line(server, ++exchanges);
        if (c.accepted) {
            EXPECT_TRUE(contains(line, " tls=1.3 group=")) << line;
            EXPECT_TRUE(contains(line, std::string(c.client) + "cmd=0 ")) << line;
            EXPECT_TRUE(contains(line, " reply=5")) << line;
        } else {
            EXPECT_TRUE(contains(line, "result=handshake-failed detail=\"SSL_accept failed: ")) << line;
            EXPECT_TRUE(contains(line, c.reason)) << line;
            EXPECT_FALSE(contains(line, "client=")) << line;
        }
        // openssl s_client, which also shows the CA names the server offers.
        std::string sc = "openssl s_client -connect 127.0.0.1:" + std::to_string(server.port());
        if (*c.cert) sc += " -cert " + dir.file(c.cert) + ".pem -key " + dir.file(c.cert) + ".key";
        std::string o;
        testsupport::run(sc + " </dev/null 2>&1", &o);
        EXPECT_TRUE(contains(o, "Acceptable client certificate CA names\nCN = host CA\n")) << o;
        line = exchange_line(server, ++exchanges);
        // s_client sends no request: the one it could make ends there.
        if (c.accepted)
            EXPECT_TRUE(contains(line, std::string(c.client) + "result=no-request")) << line;
        else
            EXPECT_TRUE(contains(line, "result=handshake-failed") && contains(line, c.reason))
                << line;
    }
    // Without --client-ca: nothing asked, a certificate given is not named.
    std::string o;
    testsupport::run("openssl s_client -connect 127.0.0.1:" + std::to_string(plain_tls.port()) +
                         " </dev/null 2>&1",
                     &o);
    EXPECT_TRUE(contains(o, "No client certificate CA names sent")) << o;
    for (const char *cert : {"", "host"}) {
        std::vector<std::string> args = {"send", "--ip", "127.0.0.1", "--port",
                                         std::to_string(plain_tls.port()), "--tls", "--verify",
                                         "none", "--data", "hi"};
        if (*cert)
            args.insert(args.end(), {"--client-cert", dir.file("host.pem"), "--client-key",
                                     dir.file("host.key")});
        auto r = sealwire(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    for (int n = 1; n <= 3; ++n) {
        const std::string line = exchange_line(plain_tls, n);
        EXPECT_FALSE(contains(line, "client=")) << line;
        EXPECT_TRUE(contains(line, "exchange ")) << line;
    }
    // The option needs --tls and a file.
    for (const std::vector<std::string> &bad :
         {std::vector<std::string>{"serve", "--port", "0", "--client-ca", dir.file("host_ca.pem")},
          std::vector<std::string>{"serve", "--port", "0", "--tls", "--cert", dir.file("device.pem"),
                                   "--cert-key", dir.file("device.key"), "--client-ca",
                                   dir.file("missing.pem")}}) {
        auto r = sealwire(bad, "", 5000);
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_TRUE(contains(r.err, "--client-ca")) << r.err;
    }
    // A file without a certificate: serve does not start.
    auto keyfile = sealwire({"serve", "--port", "0", "--tls", "--cert", dir.file("device.pem"),
                             "--cert-key", dir.file("device.key"), "--client-ca",
                             dir.file("host.key")},
                            "", 5000);
    EXPECT_EQ(keyfile.exit_code, 1) << keyfile.err;
    EXPECT_TRUE(contains(keyfile.err, "ssl_set_client_ca refused the CA file")) << keyfile.err;
}

// The exchange line names what the handshake agreed on, as openssl s_client
// asked for it: the protocol version and the key-exchange group.
TEST(SealwireServe, TheExchangeLineNamesTheTlsVersionAndGroup) {
    TempDir dir;
    testsupport::make_self_signed(dir.file("device.key"), dir.file("device.pem"), "/CN=device");
    ServeProcess server({"--tls", "--cert", dir.file("device.pem"), "--cert-key",
                         dir.file("device.key")});
    ASSERT_TRUE(server.started()) << server.err();
    // The certificate's key is on P-256: a TLS 1.2 client names that curve too.
    struct Case {
        const char *options, *tls;
    } cases[] = {{"-tls1_3 -groups X25519", "tls=1.3 group=x25519 "},
                 {"-tls1_3 -groups P-256", "tls=1.3 group=secp256r1 "},
                 {"-tls1_2 -groups P-384:P-256", "tls=1.2 group=secp384r1 "}};
    // The line of exchange n once it is written (bounded wait), in lower case:
    // the names are OpenSSL's, their case its series' business.
    auto line_of = [&](int n) {
        const std::string start = "exchange " + std::to_string(n) + " ";
        std::string out;
        for (int i = 0; i < 250 && !contains(out = server.out(), start); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const size_t at = out.find(start);
        std::string line = at == std::string::npos ? "(none)" : out.substr(at, out.find('\n', at) - at);
        for (char &ch : line) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return line;
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        std::string o;
        testsupport::run("openssl s_client -connect 127.0.0.1:" + std::to_string(server.port()) +
                             " " + c.options + " </dev/null 2>&1",
                         &o);
        ASSERT_TRUE(contains(o, "Cipher is")) << o;
        const std::string line = line_of(++n);
        EXPECT_TRUE(contains(line, c.tls)) << line;
    }
    // A connection that closes before its ClientHello agreed on nothing.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(server.port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to));
    ::close(fd);
    const std::string line = line_of(4);
    EXPECT_TRUE(contains(line, " tls=yes result=handshake-failed(closed) ")) << line;
    EXPECT_EQ(0, server.stop());
}

// With OpenSSL's own defaults (an empty configuration) the library
// (sealwire send) and serve of one build agree on the hybrid X25519MLKEM768
// when the build is on OpenSSL 3.5, on X25519 when it is on 3.0; the
// system's OpenSSL 3.0 as the client gets X25519 from either.
TEST(SealwireServe, BothEndsOnOpenssl35AgreeOnTheHybridGroup) {
    TempDir dir;
    testsupport::write_file(dir.file("empty.cnf"), "");
    const char *kept = std::getenv("OPENSSL_CONF");
    const std::string kept_conf = kept != nullptr ? kept : "";
    setenv("OPENSSL_CONF", dir.file("empty.cnf").c_str(), 1);
    testsupport::make_self_signed(dir.file("device.key"), dir.file("device.pem"), "/CN=device");
    ServeProcess server({"--tls", "--cert", dir.file("device.pem"), "--cert-key",
                         dir.file("device.key")});
    ASSERT_TRUE(server.started()) << server.err();
    auto line_of = [&](int n) {
        const std::string start = "exchange " + std::to_string(n) + " ";
        std::string out;
        for (int i = 0; i < 250 && !contains(out = server.out(), start); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const size_t at = out.find(start);
        std::string line = at == std::string::npos ? "(none)" : out.substr(at, out.find('\n', at) - at);
        for (char &ch : line) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return line;
    };
    const bool has_mlkem = OPENSSL_VERSION_NUMBER >= 0x30500000L;
    auto r = sealwire(send_args(server, {"--tls", "--data", "hybrid"}), "", 10000);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(contains(line_of(1), has_mlkem ? "tls=1.3 group=x25519mlkem768 "
                                               : "tls=1.3 group=x25519 "))
        << line_of(1);
    std::string o;
    testsupport::run("/usr/bin/openssl s_client -connect 127.0.0.1:" + std::to_string(server.port()) +
                         " </dev/null 2>&1",
                     &o);
    EXPECT_TRUE(contains(o, "Cipher is")) << o;
    EXPECT_TRUE(contains(line_of(2), "tls=1.3 group=x25519 ")) << line_of(2);
    if (kept != nullptr) setenv("OPENSSL_CONF", kept_conf.c_str(), 1);
    else unsetenv("OPENSSL_CONF");
}

// Sessions resume with a client that is not the library's (Python's ssl):
// the second connection offers the ticket of the first and is resumed,
// also when the server asks for client certificates (its sessions carry a
// session id context). A server that resumed nothing would pass every
// exchange test, only slower.
TEST(SealwireServe, TlsSessionsResumeForOtherClients) {
    TempDir dir;
    make_host_certificate(dir, "/CN=host-1");
    testsupport::make_self_signed(dir.file("device.key"), dir.file("device.pem"), "/CN=device");
    const std::vector<std::string> tls = {"--tls", "--cert", dir.file("device.pem"), "--cert-key",
                                          dir.file("device.key")};
    std::vector<std::string> asking = tls;
    asking.insert(asking.end(), {"--client-ca", dir.file("host_ca.pem")});
    // In TLS 1.3 the tickets come after the handshake, so the script tries to read for 0.3 seconds
    // before it saves the session; saved at once, the session could lack its ticket. The server
    // sends no data, so the time-out is the normal end of that read.
    write_file(dir.file("resume.py"), R"(import socket, ssl, sys
port = int(sys.argv[1])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
if len(sys.argv) > 2:
    ctx.load_cert_chain(sys.argv[2], sys.argv[3])
session, seen = None, []
for _ in range(2):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
        with ctx.wrap_socket(raw, session=session) as s:
            s.settimeout(0.3)
            try:
                s.recv(1)  # takes the tickets that follow the handshake
            except OSError:
                pass
            seen.append("reused" if s.session_reused else "full")
            session = s.session
print(" ".join(seen))
)");
    // Each round has a fresh server, so no ticket or log line of the first can affect the second.
    for (const bool ask : {false, true}) {
        SCOPED_TRACE(ask ? "--client-ca" : "no client certificate asked");
        ServeProcess server(ask ? asking : tls);
        ASSERT_TRUE(server.started()) << server.err();
        std::string command = "python3 " + dir.file("resume.py") + " " + std::to_string(server.port());
        if (ask) command += " " + dir.file("host.pem") + " " + dir.file("host.key");
        std::string out;
        EXPECT_EQ(0, testsupport::run(command + " 2>&1", &out)) << out;
        // The first connection has no session to offer and must be full. Two times "reused" would
        // be as wrong as two times "full".
        EXPECT_EQ("full reused\n", out);
        // Stopped first, so that both lines are in the log when they are counted.
        EXPECT_EQ(0, server.stop());
        // Each connection sent no request: a finished handshake, then nothing.
        EXPECT_EQ(2, count_of(server.out(), "result=no-request")) << server.out();
    }
}

TEST(SealwireExchange, FixedReplyExtraHexAndDecodeFailures) {
    TempDir dir;
    write_file(dir.file("reply"), "pong!");
    ServeProcess server({"--key", kKey, "--reply", dir.file("reply"), "--reply-extra", "3"});
    ASSERT_TRUE(server.started()) << server.err();

    auto r = sealwire(send_args(server, {"--data", "ping", "--hex"}));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, to_hex(std::string("pong!")) + "\n");
    // The head carries the body length minus the value given: 5 - 3.
    EXPECT_TRUE(contains(r.err, "reply extra 2, 5 bytes")) << r.err;

    // An encrypted reply the client cannot decrypt with its key.
    auto wrong = sealwire(send_args(server, {"--data", "ping", "--aes", "--key", "other-key"}));
    EXPECT_EQ(wrong.exit_code, 52);
    // The server cannot read the request with its key, so it closes unanswered.
    EXPECT_TRUE(contains(wrong.err, "result -4 (SSL_TCP_ERR_CLOSED")) << wrong.err;
    EXPECT_EQ(server.stop(), 0);
    EXPECT_TRUE(contains(server.out(), "result=parse-failed(-1)")) << server.out();
}

// The bytes on the wire: an AES request gets an AES reply, a plain one a
// plain reply, each a whole packet, then the server closes.
TEST(SealwireServe, RepliesInTheRequestsEncoding) {
    // Uses the raw client so that the head of the reply can be inspected before any code of the
    // tool has interpreted it.
    ServeProcess server({"--key", kKey});
    ASSERT_TRUE(server.started());
    for (bool aes : {false, true}) {
        std::vector<std::string> gen = {"packet", "gen", "--cmd", "77", "--data", "raw client"};
        if (aes) gen.insert(gen.end(), {"--aes", "--key", kKey});
        auto request = sealwire(gen);
        ASSERT_EQ(request.exit_code, 0);
        bool closed = false;
        const std::string reply = raw_exchange(server.port(), request.out, &closed);
        // The server ends the connection itself after one reply; without that, the raw client
        // would sit out its time-out and report false.
        EXPECT_TRUE(closed);
        // The least a packet can be: 32 bytes of head and 32 of digest. Asserted, because taking a
        // substring beyond the end would throw.
        ASSERT_GE(reply.size(), 64u);
        // The four bytes at offset 20 tell how the body is encoded: all ones for AES, zero for
        // plain.
        EXPECT_EQ(to_hex(reply.substr(20, 4)), aes ? "ffffffff" : "00000000");
        auto parsed = sealwire({"packet", "parse", "--key", kKey}, reply);
        EXPECT_EQ(parsed.exit_code, 0) << parsed.err;
        EXPECT_EQ(parsed.out, "raw client");
        EXPECT_TRUE(contains(parsed.err, "cmd 77")) << parsed.err;
    }
}

TEST(SealwireServe, StopsAfterMaxRequestsAndDuration) {
    ServeProcess counted({"--max-requests", "2"});
    ASSERT_TRUE(counted.started());
    for (int i = 0; i < 2; ++i) {
        auto r = sealwire(send_args(counted, {"--data", "one"}));
        EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    // wait and not stop: the server has to end by itself after the second exchange.
    EXPECT_EQ(counted.wait(10000), 0);
    EXPECT_TRUE(contains(counted.err(), "stopped after 2 exchanges")) << counted.err();

    // Taken before the server starts, so the measured time includes its whole life and cannot fall
    // below the 300 ms asked for. The upper bound is the limit given to wait.
    const auto t0 = std::chrono::steady_clock::now();
    ServeProcess timed({"--duration", "0.3"});
    ASSERT_TRUE(timed.started());
    EXPECT_EQ(timed.wait(10000), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
}

// Garbage, silence and huge lengths do not stop the server or stall it.
TEST(SealwireServe, SurvivesGarbageSilenceAndHugeHeads) {
    // Two threads, so that two stalled clients could occupy the server completely, and a time
    // limit short enough to keep the test quick.
    ServeProcess server({"--threads", "2", "--timeout", "300"});
    ASSERT_TRUE(server.started()) << server.err();
    bool closed = false;

    // 32 bytes are exactly one head, so the server has enough to judge it and need not wait for
    // more.
    EXPECT_EQ(raw_exchange(server.port(), std::string(32, 'x'), &closed), "");
    EXPECT_TRUE(closed);

    // A good magic with a body length no receiver takes: refused from the head.
    std::string huge = from_hex("9ebaace9" "01000000" "00000001" "00000000" "00000000"
                                "00000000" "7fffffff" "00000000");
    // The length field holds 7fffffff, 2147483647 bytes, and no body follows. A server that
    // believed it would wait for data that does not come; the count of bad heads below shows that
    // it was refused for its head and not by the time limit.
    EXPECT_EQ(raw_exchange(server.port(), huge, &closed), "");
    EXPECT_TRUE(closed);

    // Two silent clients hold both workers until the server cuts them off.
    const auto t0 = std::chrono::steady_clock::now();
    // One flag for each thread, read after both are joined, so no lock is needed.
    bool c1 = false, c2 = false;
    std::thread t1([&] { raw_exchange(server.port(), "", &c1); });
    // Ten bytes are less than a head, so this client stalls in the middle of one, while the other
    // sends nothing.
    std::thread t2([&] { raw_exchange(server.port(), std::string(10, '\x9e'), &c2); });
    // Gives both silent clients time to connect before the real one comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto r = sealwire(send_args(server, {"--data", "still there?"}));
    t1.join();
    t2.join();
    EXPECT_TRUE(c1 && c2);
    // Below the five seconds of the raw client's own time-out, so the end must have come from the
    // server.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "still there?");

    EXPECT_EQ(server.stop(), 0);
    const std::string log = server.out();
    // Together the counts account for all five connections: two refused heads, two clients cut off
    // and one answered.
    EXPECT_EQ(count_of(log, "result=bad-head(-1)"), 2) << log;
    EXPECT_EQ(count_of(log, "result=no-request("), 2) << log;
    EXPECT_EQ(count_of(log, "result=ok"), 1) << log;
}

// A TLS client that never starts its handshake is cut off too.
TEST(SealwireServe, CutsOffSilentTlsClients) {
    const Keys &keys = Keys::get();
    // With a single thread, a silent client that was allowed to hold it would also block the
    // request that follows.
    ServeProcess server({"--tls", "--cert", keys.cert, "--cert-key", keys.cert_key,
                         "--threads", "1", "--timeout", "1000"});
    ASSERT_TRUE(server.started()) << server.err();
    // The limit leaves room for a real handshake in slow (sanitizer) builds.
    const auto t0 = std::chrono::steady_clock::now();
    bool closed = false;
    raw_exchange(server.port(), "", &closed);
    EXPECT_TRUE(closed);
    // Four seconds is less than the raw client waits for data, which leaves the server's limit as
    // the cause of the close.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    auto r = sealwire(send_args(server, {"--tls", "--data", "after the silent one"}));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "after the silent one");
    EXPECT_EQ(server.stop(), 0);
    // The cut is logged as a failed handshake, not as a missing request: this client did not get
    // as far as a TLS connection.
    EXPECT_TRUE(contains(server.out(), "result=handshake-failed")) << server.out();
}

TEST(SealwireServe, ManyClientsAtOnce) {
    ServeProcess server({"--key", kKey, "--threads", "4"});
    ASSERT_TRUE(server.started());
    // Four times the number of server threads, so that connections have to share them.
    constexpr int kClients = 16;
    // Sized before the threads start. Each writes its own element, and the vector does not grow,
    // so the results need no lock; they are read after the joins.
    std::vector<tooltest::Result> results(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i)
        threads.emplace_back([&, i] {
            std::vector<std::string> more = {"--data", "client " + std::to_string(i)};
            // Odd clients use AES and even ones do not, so both encodings are in flight at once.
            // The number in each body shows up a reply that went to the wrong client.
            if (i % 2) more.insert(more.end(), {"--aes", "--key", kKey});
            results[static_cast<size_t>(i)] = sealwire(send_args(server, more));
        });
    for (auto &t : threads) t.join();
    for (int i = 0; i < kClients; ++i) {
        EXPECT_EQ(results[static_cast<size_t>(i)].exit_code, 0) << results[static_cast<size_t>(i)].err;
        EXPECT_EQ(results[static_cast<size_t>(i)].out, "client " + std::to_string(i));
    }
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(count_of(server.out(), "result=ok"), kClients);
}

// enc/dec agree with `openssl enc` in both directions.
TEST(SealwireCipher, AesAndDesAgreeWithOpensslEnc) {
    TempDir dir;
    std::string key16 = kKey;
    // Adds two zero bytes to the 14 of the key, as openssl needs all 16 spelled out.
    key16.resize(16, '\0');
    struct Cipher {
        const char *name;
        std::string openssl;
    };
    // The commands give openssl the initialisation vectors the tool uses: for AES the eight
    // characters 01234567 followed by eight zero bytes, for DES the bytes 0 to 7. OpenSSL 3 keeps
    // single DES in its legacy provider, and once a provider is named the default one has to be
    // named as well.
    const Cipher ciphers[] = {
        {"aes", "openssl enc -aes-128-cbc -K " + to_hex(key16) + " -iv " +
                    to_hex(std::string("01234567")) + "0000000000000000"},
        {"des", "openssl enc -des-cbc -provider legacy -provider default -K " +
                    to_hex(std::string(kKey, 8)) + " -iv 0001020304050607"},
    };
    for (const Cipher &c : ciphers) {
        // Lengths on both sides of the block sizes 8 and 16. A body that fills its last block gets
        // a whole block of padding: 16 bytes become 32 with AES, while 15 become 16.
        for (size_t len : {1u, 7u, 8u, 15u, 16u, 17u, 1000u}) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(len));
            const std::string plain = pattern_bytes(len, static_cast<unsigned>(len));
            write_file(dir.file("plain"), plain);
            auto enc = sealwire({"enc", "--cipher", c.name, "--key", kKey, "--file", dir.file("plain")});
            EXPECT_EQ(enc.exit_code, 0) << enc.err;
            const std::string theirs = sh(c.openssl + " -in " + dir.file("plain"));
            // Compared as hex, so that a failure prints readable text. The equality also shows
            // that the tool adds no header or salt.
            EXPECT_EQ(to_hex(enc.out), to_hex(theirs));
            // Decrypts what openssl made and not the tool's own output, so an error shared by enc
            // and dec could not cancel itself out.
            auto dec = sealwire({"dec", "--cipher", c.name, "--key", kKey}, theirs);
            EXPECT_EQ(dec.exit_code, 0) << dec.err;
            EXPECT_TRUE(dec.out == plain);
        }
        // A wrong key fails the padding check: exit 1 with the library's result.
        auto enc = sealwire({"enc", "--cipher", c.name, "--key", kKey, "--data", "secret text"});
        // A wrong key can leave valid padding by chance, about once in 256 tries. Keys, vectors
        // and text are fixed here, so the outcome is the same in each run; changing one of them
        // could change it.
        auto bad = sealwire({"dec", "--cipher", c.name, "--key", "another key"}, enc.out);
        EXPECT_EQ(bad.exit_code, 1);
        EXPECT_TRUE(contains(bad.err, "failed with result -1")) << bad.err;
    }
}

TEST(SealwireCipher, RsaRoundTripAndOpensslDecrypts) {
    const Keys &keys = Keys::get();
    TempDir dir;
    // PKCS #1 padding takes 11 of the 256 bytes of a block, which leaves 245 for data: 600 bytes
    // are split into 245, 245 and 110.
    const std::string plain = pattern_bytes(600, 3);  // three blocks for a 2048-bit key
    auto enc = sealwire({"enc", "--cipher", "rsa", "--pem", keys.rsa_public, "--type", "1"}, plain);
    ASSERT_EQ(enc.exit_code, 0) << enc.err;
    EXPECT_EQ(enc.out.size(), 3u * 256u);
    // The type has to fit the file: 1 goes with the public key and 2 with the private one.
    auto dec = sealwire({"dec", "--cipher", "rsa", "--pem", keys.rsa_private, "--type", "2"}, enc.out);
    EXPECT_EQ(dec.exit_code, 0) << dec.err;
    EXPECT_TRUE(dec.out == plain);

    // One block, decrypted by openssl.
    auto one = sealwire({"enc", "--cipher", "rsa", "--pem", keys.rsa_public, "--type", "1",
                         "--data", "one block for openssl"});
    write_file(dir.file("block"), one.out);
    // The padding for public-key encryption is random, so two encryptions of one text differ and
    // cannot be compared. Letting openssl decrypt the block is the check that works.
    EXPECT_EQ(sh("openssl pkeyutl -decrypt -inkey " + keys.rsa_private +
                 " -pkeyopt rsa_padding_mode:pkcs1 -in " + dir.file("block")),
              "one block for openssl");

    // A public key file read as a private key gives no key.
    auto wrong = sealwire({"enc", "--cipher", "rsa", "--pem", keys.rsa_public, "--type", "2"}, plain);
    EXPECT_EQ(wrong.exit_code, 1);
}

TEST(SealwireCodec, Base64Md5AndKeysAgreeWithOpenssl) {
    TempDir dir;
    const std::string data = pattern_bytes(200, 5);
    write_file(dir.file("data"), data);
    const std::string f = dir.file("data");

    auto b64 = sealwire({"b64", "--file", f});
    EXPECT_EQ(b64.exit_code, 0);
    // With -A openssl prints one line without a newline; the tool adds one, hence the "\n".
    EXPECT_EQ(b64.out, sh("openssl base64 -A -in " + f) + "\n");
    auto lines = sealwire({"b64", "--lines", "--file", f});
    // 200 bytes become 268 characters, which openssl breaks into four lines of 64 and one of 12.
    // Here it writes the last newline itself, so nothing is added.
    EXPECT_EQ(lines.out, sh("openssl base64 -in " + f));
    // Decoding without --lines has to take both forms, line breaks included.
    for (const auto &text : {b64.out, lines.out}) {
        auto back = sealwire({"b64", "--decode"}, text);
        EXPECT_EQ(back.exit_code, 0);
        EXPECT_TRUE(back.out == data);
    }
    auto back_lines = sealwire({"b64", "--decode", "--lines"}, lines.out);
    EXPECT_TRUE(back_lines.out == data);
    EXPECT_EQ(sealwire({"b64", "--decode"}, "!!!").exit_code, 1);

    auto md5 = sealwire({"md5", "--file", f});
    // -r puts the digest first and the file name after it; the first 32 characters are the digest.
    EXPECT_EQ(md5.out, sh("openssl dgst -md5 -r " + f).substr(0, 32) + "\n");

    // Empty input, which the exports refuse, is handled by the tool.
    write_file(dir.file("empty"), "");
    const std::string empty = dir.file("empty");
    struct Empty {
        std::vector<std::string> args;
        std::string out;
    };
    // For empty input openssl's own output is the expectation, so no newline is appended to base64
    // here, unlike above. The MD5 row expects a digest, since the hash of no bytes is well
    // defined.
    const Empty empties[] = {
        {{"md5"}, sh("openssl dgst -md5 -r " + empty).substr(0, 32) + "\n"},
        {{"b64"}, sh("openssl base64 -A -in " + empty)},
        {{"b64", "--lines"}, sh("openssl base64 -in " + empty)},
        {{"b64", "--decode"}, ""},
        {{"b64", "--decode", "--lines"}, ""},
    };
    for (const Empty &e : empties) {
        SCOPED_TRACE(testing::PrintToString(e.args));
        auto r = sealwire(e.args, "");
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, e.out);
    }
    // An empty --data is input of length zero, not a missing option: the result is the MD5 of the
    // empty string.
    EXPECT_EQ(sealwire({"md5", "--data", ""}).out, "d41d8cd98f00b204e9800998ecf8427e\n");

    auto k1 = sealwire({"keygen", "16"}), k2 = sealwire({"keygen", "16"});
    EXPECT_EQ(k1.exit_code, 0);
    // 16 bytes as 32 hex digits and a newline.
    EXPECT_EQ(k1.out.size(), 33u);
    EXPECT_EQ(from_hex(k1.out.substr(0, 32)).size(), 16u);
    EXPECT_NE(k1.out, k2.out);
    // No zero byte, which would end a key string: in 4 x 255 bytes of plain
    // random bytes one would be all but certain (98 %).
    for (int i = 0; i < 4; ++i) {
        auto many = sealwire({"keygen", "255"});
        ASSERT_EQ(many.exit_code, 0);
        // 255 bytes are 510 digits; the cut leaves out the newline, which is not hex.
        const std::string bytes = from_hex(many.out.substr(0, 510));
        ASSERT_EQ(bytes.size(), 255u);
        EXPECT_EQ(bytes.find('\0'), std::string::npos) << many.out;
    }
}

// Keys of the wrong length are used as the library uses them, with a
// warning that --quiet leaves; --key-hex takes a key from keygen whole.
TEST(SealwireCipher, KeyLengthWarningsAndHexKeysAgreeWithOpensslEnc) {
    // 30 to 37 are the ASCII codes of the characters 0 to 7; eight zero bytes follow.
    const std::string aes_iv = " -iv 30313233343536370000000000000000";
    const std::string des_iv = " -iv 0001020304050607";
    const std::string des = "openssl enc -des-cbc -provider legacy -provider default -K ";
    struct Case {
        std::vector<std::string> key;  // the options that give it
        const char *cipher;
        std::string openssl;           // the same encryption with the key openssl uses
        std::string warning;           // "" none
    };
    // openssl is given the key in its final length. "short" is 10 hex digits, and 22 zeros make
    // the 32 of a 16-byte key; "des" is 6 digits and takes 10 more for 8 bytes; ff01 takes 28.
    // Keys that are too long are cut to the first 16 or 8 bytes, and those of the exact length
    // expect no warning.
    const Case cases[] = {
        {{"--key", "short"}, "aes",
         "openssl enc -aes-128-cbc -K " + to_hex(std::string("short")) + std::string(22, '0') + aes_iv,
         "sealwire enc: warning: the key is 5 bytes; AES-128 uses 16, the missing 11 are "
         "zero-filled"},
        {{"--key", "0123456789abcdefEXTRA"}, "aes",
         "openssl enc -aes-128-cbc -K " + to_hex(std::string("0123456789abcdef")) + aes_iv,
         "sealwire enc: warning: the key is 21 bytes; AES-128 uses the first 16, the other 5 are "
         "ignored"},
        {{"--key", "0123456789abcdef"}, "aes",
         "openssl enc -aes-128-cbc -K " + to_hex(std::string("0123456789abcdef")) + aes_iv, ""},
        {{"--key", "des"}, "des", des + to_hex(std::string("des")) + "0000000000" + des_iv,
         "DES uses 8, the missing 5 are zero-filled"},
        {{"--key", "12345678+"}, "des", des + to_hex(std::string("12345678")) + des_iv,
         "DES uses the first 8, the other 1 are ignored"},
        {{"--key-hex", "0102030405060708"}, "des", des + "0102030405060708" + des_iv, ""},
        {{"--key-hex", "ff01"}, "aes",
         "openssl enc -aes-128-cbc -K ff01" + std::string(28, '0') + aes_iv,
         "the key is 2 bytes; AES-128 uses 16"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.key) + " " + c.cipher);
        // --quiet is set on purpose: a warning that the key is not used as given has to come
        // through it.
        std::vector<std::string> args = {"--quiet", "enc", "--cipher", c.cipher, "--data", "key test"};
        args.insert(args.end(), c.key.begin(), c.key.end());
        auto r = sealwire(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(to_hex(r.out), to_hex(sh("printf 'key test' | " + c.openssl)));
        if (c.warning.empty())
            EXPECT_FALSE(contains(r.err, "warning")) << r.err;
        else
            EXPECT_TRUE(contains(r.err, c.warning)) << r.err;
    }
    // Every command that takes a key warns, in its own name.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"packet", "gen", "--aes", "--key", "k", "--data", "x"},
          {"packet", "parse", "--key", "k"},
          {"send", "--ip", "127.0.0.1", "--port", "1", "--key", "k", "--data", "x"},
          {"serve", "--port", "0", "--duration", "0.01", "--key", "k"}}) {
        // packet has subcommands, so its warnings carry two words, "packet gen" or "packet parse";
        // the others carry one.
        std::string name = args[0] == "packet" ? "packet " + args[1] : args[0];
        // The exit code is left unchecked because some of these commands cannot succeed: nothing
        // is sent to parse, and no server is set up for send. The warning has to come all the
        // same.
        auto r = sealwire(args);
        EXPECT_TRUE(contains(r.err, "sealwire " + name + ": warning: the key is 1 bytes; AES-128 "
                                    "uses 16"))
            << r.err;
    }
    // A key from keygen, as hex: all of its 16 bytes count.
    for (int i = 0; i < 3; ++i) {
        // Drops the newline after the 32 digits. keygen makes no zero bytes, so --key-hex, which
        // refuses them, takes any key it prints.
        const std::string key = sealwire({"keygen", "16"}).out.substr(0, 32);
        auto r = sealwire({"enc", "--cipher", "aes", "--key-hex", key, "--data", "a random key"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_FALSE(contains(r.err, "warning")) << r.err;
        // Agreement with openssl on the full 32 digits shows that no byte of the key was lost on
        // the way.
        EXPECT_EQ(to_hex(r.out), to_hex(sh("printf 'a random key' | openssl enc -aes-128-cbc -K " +
                                           key + aes_iv)));
        auto back = sealwire({"dec", "--cipher", "aes", "--key-hex", key}, r.out);
        EXPECT_EQ(back.out, "a random key");
    }
}

TEST(SealwireCodec, PacketGenAndParse) {
    TempDir dir;
    auto gen = sealwire({"packet", "gen", "--cmd", "9", "--data", "hello"});
    ASSERT_EQ(gen.exit_code, 0) << gen.err;
    // A plain packet is a 32-byte head, the body, and a 32-character digest, so "hello" gives 69
    // bytes.
    ASSERT_EQ(gen.out.size(), 5u + 64u);
    EXPECT_EQ(to_hex(gen.out.substr(0, 4)), "9ebaace9");
    write_file(dir.file("body"), "hello");
    // The digest starts at 37, after 32 bytes of head and 5 of body. openssl's answer comes from a
    // file with the same five bytes and no newline.
    EXPECT_EQ(gen.out.substr(37), sh("openssl dgst -md5 -r " + dir.file("body")).substr(0, 32));

    auto parse = sealwire({"packet", "parse"}, gen.out);
    EXPECT_EQ(parse.exit_code, 0) << parse.err;
    EXPECT_EQ(parse.out, "hello");
    EXPECT_TRUE(contains(parse.err, "cmd 9, extra 0")) << parse.err;

    // Five bytes are padded to one AES block of 16, and it is this encoded length from which the
    // value of --extra is taken.
    auto sealed = sealwire({"packet", "gen", "--aes", "--key", kKey, "--extra", "4", "--data", "hello"});
    ASSERT_EQ(sealed.exit_code, 0);
    auto opened = sealwire({"packet", "parse", "--key", kKey, "--hex"}, sealed.out);
    EXPECT_EQ(opened.out, to_hex(std::string("hello")) + "\n");
    EXPECT_TRUE(contains(opened.err, "extra 12, seq")) << opened.err;  // 16 encoded bytes - 4
    EXPECT_EQ(sealwire({"packet", "parse", "--key", "wrong"}, sealed.out).exit_code, 1);
    // Twenty bytes are less than a head; the parser has to refuse them and not read past the end.
    EXPECT_EQ(sealwire({"packet", "parse"}, sealed.out.substr(0, 20)).exit_code, 1);
}

// The library takes a packet whatever its digest says; packet parse and
// send tell on standard error when the digest is not the body's MD5, and
// still give the body (send then exits 8).
TEST(SealwireCodec, DigestThatIsNotTheBodysMd5IsTold) {
    const char kNote[] = "is not the MD5 of its body";
    auto plain = sealwire({"packet", "gen", "--data", "hello"});
    auto sealed = sealwire({"packet", "gen", "--aes", "--key", kKey, "--data", "hello"});
    ASSERT_EQ(plain.exit_code, 0);
    ASSERT_EQ(sealed.exit_code, 0);
    std::string damaged = plain.out;
    damaged[damaged.size() - 1] = damaged.back() == '0' ? '1' : '0';
    std::string sealed_damaged = sealed.out;
    sealed_damaged.replace(sealed_damaged.size() - 32, 32, std::string(32, '\x01'));
    struct Case {
        const char *name;
        std::string packet;
        std::string note;  // "" for none
    } cases[] = {
        {"plain, sound", plain.out, ""},
        {"plain, last digit changed", damaged,
         "the packet's digest " + damaged.substr(37) + " " + kNote + " (" +
             testsupport::md5_hex("hello") + ")"},
        {"aes, sound", sealed.out, ""},
        {"aes, digest not text", sealed_damaged,
         "the packet's digest " + std::string(32, '?') + " " + kNote + " (" +
             testsupport::md5_hex(sealed.out.substr(32, sealed.out.size() - 64)) + ")"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = sealwire({"--quiet", "packet", "parse", "--key", kKey}, c.packet);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "hello");
        if (c.note.empty()) EXPECT_FALSE(contains(r.err, kNote)) << r.err;
        else EXPECT_TRUE(contains(r.err, "sealwire packet parse: " + c.note + ": damaged")) << r.err;
    }

    // send: a device whose reply digest is sound, then one whose is not.
    for (bool sound : {true, false}) {
        SCOPED_TRACE(sound ? "send, sound" : "send, wrong digest");
        testsupport::DeviceServer::Options o;
        o.responder = [sound](const testsupport::DeviceRequest &) {
            testsupport::PacketHead h;
            h.len = 4;
            return testsupport::wire_packet(h, "pong", sound ? testsupport::md5_hex("pong")
                                                             : std::string(32, 'f'));
        };
        testsupport::DeviceServer device(o);
        auto r = sealwire({"--quiet", "send", "--ip", "127.0.0.1", "--port",
                           std::to_string(device.port()), "--data", "ping"});
        // The body is shown either way; the status tells a script it is damaged.
        EXPECT_EQ(r.exit_code, sound ? 0 : 8) << r.err;
        EXPECT_EQ(r.out, "pong");
        if (sound) {
            EXPECT_FALSE(contains(r.err, kNote)) << r.err;
        } else {
            EXPECT_TRUE(contains(r.err, "sealwire send: the reply's digest does not match its body"))
                << r.err;
            EXPECT_TRUE(contains(r.err, "sealwire send: library: ["));
            EXPECT_TRUE(contains(r.err, "SSL INFO \t<ssl_tcp_client::tcp_send_wait>\t<"));
            EXPECT_TRUE(contains(r.err, ">,reply digest " +
                                            std::string(32, 'f') + " " + kNote + " (" +
                                            testsupport::md5_hex("pong") + ")"))
                << r.err;
        }
    }
}

// serve answers a request whatever its digest says and marks a wrong one
// in its log line.
TEST(SealwireServe, LogsDigestMismatchAndAnswers) {
    ServeProcess server({"--key", kKey});
    ASSERT_TRUE(server.started()) << server.err();
    testsupport::PacketHead h;
    h.cmd = 31;
    h.len = 5;
    const std::string sound = testsupport::wire_packet(h, "hello", testsupport::md5_hex("hello"));
    // The same head with another command number. The three requests carry 31, 32 and 33, which is
    // how their lines are told apart in the log.
    h.cmd = 32;
    const std::string wrong = testsupport::wire_packet(h, "hello", std::string(32, '0'));
    auto sealed = sealwire({"packet", "gen", "--cmd", "33", "--aes", "--key", kKey, "--data", "hi"});
    ASSERT_EQ(sealed.exit_code, 0);
    std::string sealed_wrong = sealed.out;
    // 32 letters a look like a digest in hex, so it is the comparison with the body that must find
    // the mismatch, not a check of the characters.
    sealed_wrong.replace(sealed_wrong.size() - 32, 32, std::string(32, 'a'));
    for (const std::string &request : {sound, wrong, sealed_wrong}) {
        bool closed = false;
        auto reply = sealwire({"packet", "parse", "--key", kKey},
                              raw_exchange(server.port(), request, &closed));
        EXPECT_EQ(reply.exit_code, 0) << reply.err;  // answered, with a sound digest
        EXPECT_FALSE(contains(reply.err, "is not the MD5")) << reply.err;
    }
    EXPECT_EQ(server.stop(), 0);
    const std::string log = server.out();
    // The text is matched as one piece, so "request=5 reply=5" also proves that no digest-mismatch
    // stands between the two.
    EXPECT_TRUE(contains(log, "cmd=31 aes=no request=5 reply=5 result=ok")) << log;
    EXPECT_TRUE(contains(log, "cmd=32 aes=no request=5 digest-mismatch reply=5 result=ok")) << log;
    // request=2 is the decrypted length of "hi", not the 16 bytes that were sent.
    EXPECT_TRUE(contains(log, "cmd=33 aes=yes request=2 digest-mismatch reply=2 result=ok"))
        << log;
}

TEST(SealwireDemo, RunsToCompletion) {
    // The demo makes several exchanges in one run, so it gets a longer limit than the single
    // commands.
    auto r = sealwire({"--quiet", "demo"}, "", 60000);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "TLS+AES exchange")) << r.out;
    EXPECT_TRUE(contains(r.out, "3 of 3 exchanges came back as sent")) << r.out;
}

// Keys can stay off the command line (where other users see them in the
// process list): SEALWIRE_KEY stands in for --key, and --key still wins.
TEST(SealwireCipher, KeyFromTheEnvironmentAgreesWithOpensslEnc) {
    std::string key16 = kKey;
    key16.resize(16, '\0');
    // The expected bytes come from openssl, with the key padded to 16 bytes and the same
    // initialisation vector as in the cipher tests.
    const std::string theirs =
        sh("printf 'environment key' | openssl enc -aes-128-cbc -K " + to_hex(key16) + " -iv " +
           to_hex(std::string("01234567")) + "0000000000000000");
    // Changes the environment of the test process itself, which the commands started below
    // inherit.
    ASSERT_EQ(0, setenv("SEALWIRE_KEY", kKey, 1));
    auto enc = sealwire({"enc", "--cipher", "aes", "--data", "environment key"});
    auto wrong = sealwire({"enc", "--cipher", "aes", "--key", "other", "--data", "environment key"});
    // Removed before the results are looked at, so that the last command here, and later tests,
    // run without it.
    unsetenv("SEALWIRE_KEY");
    EXPECT_EQ(enc.exit_code, 0) << enc.err;
    EXPECT_EQ(to_hex(theirs), to_hex(enc.out));
    EXPECT_EQ(wrong.exit_code, 0) << wrong.err;
    EXPECT_NE(to_hex(theirs), to_hex(wrong.out)) << "--key given on the command line wins";
    // With neither the option nor the variable the command is a usage error again, which also
    // shows that the variable was what supplied the key before.
    auto missing = sealwire({"enc", "--cipher", "aes", "--data", "x"});
    EXPECT_EQ(missing.exit_code, 2);
}

// A key of the wrong length in SEALWIRE_KEY, which every command sees, is
// told about only by the commands that encrypt with it; one given on the
// command line always is.
TEST(SealwireCipher, KeyLengthWarningFromTheEnvironmentOnlyWhereTheKeyIsUsed) {
    ServeProcess server({});
    ASSERT_TRUE(server.started()) << server.err();
    const std::string port = std::to_string(server.port());
    const std::vector<std::string> send = {"send", "--ip", "127.0.0.1", "--port", port, "--data", "x"};
    struct Case {
        std::vector<std::string> args;
        bool warns;
    };
    std::vector<Case> cases = {
        {{"packet", "gen", "--data", "x"}, false},
        {{"packet", "gen", "--aes", "--data", "x"}, true},
        {{"packet", "gen", "--key", "k3y-for-devices", "--data", "x"}, true},
        {send, false},
        {{"enc", "--cipher", "aes", "--data", "x"}, true},
        {{"md5", "--data", "x"}, false},
    };
    auto aes_send = send;
    aes_send.push_back("--aes");
    cases.push_back({aes_send, true});
    ASSERT_EQ(0, setenv("SEALWIRE_KEY", "k3y-for-devices", 1));  // 15 bytes
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> args = {"--quiet"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = sealwire(args);
        EXPECT_EQ(contains(r.err, "warning: the key is 15 bytes; AES-128 uses 16"), c.warns) << r.err;
    }
    unsetenv("SEALWIRE_KEY");
}
