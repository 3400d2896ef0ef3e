// Server authentication of the exchange's TLS, set in the environment
// (SEALWIRE_TLS_VERIFY, SEALWIRE_TLS_CA_FILE, SEALWIRE_TLS_PIN) and read
// when the library starts: each test starts the library with its settings
// and stops it again. The servers are Python's ssl module and openssl
// s_server; certificates and pins are made with the openssl command.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <future>
#include <thread>
#include <unistd.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/opensslv.h>

#include "sealwire.h"
#include "device_server.h"
#include "test_cert.h"
#include "test_support.h"
#include "tls_conn.h"
#include "tls_support.h"

using testsupport::ChildProcess;
using testsupport::LogCapture;
using testsupport::shell_quote;

namespace {

const char *const kVars[] = {"SEALWIRE_TLS_VERIFY",      "SEALWIRE_TLS_CA_FILE",
                             "SEALWIRE_TLS_PIN",         "SEALWIRE_TLS_MIN_VERSION",
                             "SEALWIRE_TLS_CLIENT_CERT", "SEALWIRE_TLS_CLIENT_KEY",
                             "SEALWIRE_TLS_PINS_FILE",   "SEALWIRE_TLS_GROUPS"};
constexpr int kRequestBytes = 32 + 5 + 32;  // the request "hello", plain

// Certificates for the cases, made once for the binary. EC P-256 keys.
class Certs {
public:
    static Certs &get() {
        static Certs certs;
        return certs;
    }
    std::string pem(const std::string &name) const { return dir_.file(name + ".pem"); }
    std::string key(const std::string &name) const { return dir_.file(name + ".key"); }
    // The curl form, computed by the openssl command from the certificate.
    std::string pin(const std::string &name) const {
        std::string out;
        testsupport::run("openssl x509 -in " + shell_quote(pem(name)) +
                             " -pubkey -noout | openssl pkey -pubin -outform der | "
                             "openssl dgst -sha256 -binary | openssl base64 -A",
                         &out);
        return "sha256//" + out;
    }
    std::string file(const std::string &name) const { return dir_.file(name); }

private:
    Certs() {
        const std::string ca_ext =
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign";
        for (const char *ca : {"ca", "other_ca"})
            testsupport::make_self_signed(key(ca), pem(ca), std::string("/CN=") + ca, ca_ext);
        // name, signing CA, subjectAltName, days
        struct Leaf {
            const char *name, *ca, *san;
            int days;
        } leaves[] = {
            {"device", "ca", "IP:127.0.0.1,DNS:localhost", 2},
            {"device_no_ip", "ca", "DNS:localhost", 2},
            {"device_other_ip", "ca", "IP:127.0.0.2", 2},
            {"device_expired", "ca", "IP:127.0.0.1", -1},
            {"impostor", "other_ca", "IP:127.0.0.1,DNS:localhost", 2},
            {"device6", "ca", "IP:::1", 2},
            {"device6_other", "ca", "IP:2001:db8::7,IP:127.0.0.1", 2},
        };
        for (const Leaf &l : leaves) {
            testsupport::write_file(file("ext"), std::string("basicConstraints=CA:FALSE\n"
                                                             "subjectAltName=") + l.san + "\n");
            // CN=127.0.0.1 everywhere: a common name is never taken for the address.
            testsupport::make_signed(key(l.name), pem(l.name), "/CN=127.0.0.1", pem(l.ca),
                                     key(l.ca), file("ext"), l.days);
        }
        for (const char *self : {"self", "self_other"})
            testsupport::make_self_signed(key(self), pem(self), "/CN=127.0.0.1");
        // The host's own certificates, for devices that ask for one.
        testsupport::make_self_signed(key("host_ca"), pem("host_ca"), "/CN=host CA", ca_ext);
        testsupport::write_file(file("ext"), "basicConstraints=critical,CA:TRUE\n"
                                             "keyUsage=critical,keyCertSign\n");
        testsupport::make_signed(key("host_inter"), pem("host_inter"), "/CN=host inter",
                                 pem("host_ca"), key("host_ca"), file("ext"));
        testsupport::write_file(file("ext"), "basicConstraints=CA:FALSE\n"
                                             "extendedKeyUsage=clientAuth\n");
        struct Host {
            const char *name, *ca, *cn;
        } hosts[] = {{"host", "host_ca", "/CN=host-1"},
                     {"host_via_inter", "host_inter", "/CN=host-2"},
                     {"host_other", "other_ca", "/CN=host-3"}};
        for (const Host &h : hosts)
            testsupport::make_signed(key(h.name), pem(h.name), h.cn, pem(h.ca), key(h.ca),
                                     file("ext"));
        testsupport::write_file(pem("host_chain"), testsupport::read_file(pem("host_via_inter")) +
                                                       testsupport::read_file(pem("host_inter")));
        testsupport::write_file(key("host_chain"), testsupport::read_file(key("host_via_inter")));
    }
    testsupport::TempDir dir_;
};

using Settings = std::map<std::string, std::string>;

struct Outcome {
    int result = 99;
    testsupport::Detail detail;
    std::vector<std::string> errors;  // messages of the ERROR lines
    std::string text;                 // the detail text
    std::string device;               // "ip:port" as the text names it
    std::vector<std::string> infos;   // messages of the INFO lines
};

// The Python device: one line per connection, read in order.
class PyDevice {
public:
    // options: tls_device.py's own (--max-version, --client-ca).
    explicit PyDevice(const std::vector<std::string> &names,
                      const std::vector<std::string> &options = {}) {
        std::vector<std::string> argv = {"/usr/bin/python3", SEALWIRE_TEST_DIR "/support/tls_device.py"};
        argv.insert(argv.end(), options.begin(), options.end());
        for (const std::string &n : names) {
            argv.push_back(Certs::get().pem(n));
            argv.push_back(Certs::get().key(n));
        }
        child_ = std::make_unique<ChildProcess>(argv);
        port_ = std::atoi(next_line(10000).c_str());
    }
    int port() const { return port_; }
    // The next line it prints ("" after timeout_ms).
    std::string next_line(int timeout_ms = 10000) {
        const long long deadline = testsupport::steady_ms() + timeout_ms;
        for (;;) {
            const std::string &out = child_->output();
            const size_t nl = out.find('\n', read_);
            if (nl != std::string::npos) {
                std::string line = out.substr(read_, nl - read_);
                read_ = nl + 1;
                return line;
            }
            const long long left = deadline - testsupport::steady_ms();
            if (left <= 0) return std::string();
            child_->read_count(out.size() + 1, static_cast<int>(left));
        }
    }
    void next_server() {
        child_->write_stdin("next\n");
        EXPECT_EQ("serving 1", next_line());
    }
    std::string error_text() const { return child_->error_text(); }

private:
    std::unique_ptr<ChildProcess> child_;
    int port_ = 0;
    size_t read_ = 0;
};

std::string conn_line(bool resumed, int received) {
    return "conn handshake=1 resumed=" + std::to_string(resumed ? 1 : 0) +
           " received=" + std::to_string(received);
}

class TlsPolicy : public ::testing::Test {
protected:
    // Starts the library with exactly these settings.
    void start(const Settings &settings) {
        stop();
        for (const char *v : kVars) unsetenv(v);
        for (const auto &kv : settings) setenv(kv.first.c_str(), kv.second.c_str(), 1);
        LogCapture quiet;
        ssl_init();
        started_ = true;
    }
    void stop() {
        if (!started_) return;
        LogCapture quiet;
        ssl_uninit();
        started_ = false;
    }
    void TearDown() override {
        stop();
        for (const char *v : kVars) unsetenv(v);
    }
    static Outcome exchange(int port, bool use_ssl = true, int timeout = 2000,
                            const char *ip = "127.0.0.1") {
        std::string body = "hello";
        std::string room(64, '\0');
        ssl_msg req{1, reinterpret_cast<unsigned char *>(&body[0]), 5, 0};
        ssl_msg rsp{0, reinterpret_cast<unsigned char *>(&room[0]), 64, 0};
        SetLastDetailError(-77, -77, -77);
        LogCapture log;
        Outcome o;
        o.result = ssl_tcp_send_msg(ip, port, &req, &rsp, nullptr, use_ssl, 0, timeout);
        o.detail = testsupport::detail_error();
        o.device = (std::strchr(ip, ':') != nullptr ? "[" + std::string(ip) + "]" : std::string(ip)) +
                   ":" + std::to_string(port);
        char text[512];
        const int n = ssl_get_detail_text(text, sizeof text);
        EXPECT_LT(n, static_cast<int>(sizeof text));
        o.text = text;
        if (o.result == 0) {
            EXPECT_EQ(-77, o.detail.code) << "a success leaves the detail as it was";
            EXPECT_EQ("", o.text);
        }
        for (const std::string &line : log.lines())
            (testsupport::is_error_line(line) ? o.errors : o.infos)
                .push_back(testsupport::log_message(line));
        if (o.result == 0) {
            EXPECT_EQ("hello", room.substr(0, static_cast<size_t>(rsp.buf_len)));
        }
        return o;
    }
    bool started_ = false;
};

bool has(const std::vector<std::string> &lines, const std::string &message) {
    for (const std::string &l : lines)
        if (l == message) return true;
    return false;
}

// X509_V_ERR_* values, as the detail's ssl_error carries them.
constexpr int kOk = 0, kExpired = 10, kSelfSigned = 18, kNoIssuer = 20, kIpMismatch = 64;

struct Case {
    const char *name;
    const char *verify;   // "" unset
    const char *ca;       // certificate name of the CA file, "" unset
    const char *pins;     // certificate names whose pins are set, ';' between
    const char *server;   // the server's certificate
    const char *refusal;  // "" passes, else the ERROR line
    int verify_result;    // of a refused server
};

const char kNoIssuerLine[] = "certificate verify failed: unable to get local issuer certificate";
const char kPinLine[] = "server public key matches no SEALWIRE_TLS_PIN";
const char kIpLine[] = "certificate verify failed: IP address mismatch";

const Case kCases[] = {
    {"unset: not authenticated", "", "", "", "self", "", 0},
    {"none: not authenticated", "none", "", "", "self", "", 0},
    {"none with a CA file", "none", "other_ca", "", "device", "", 0},
    {"a CA file alone checks the chain", "", "ca", "", "device", "", 0},
    {"a CA file alone refuses another CA's device", "", "other_ca", "", "device", kNoIssuerLine,
     kNoIssuer},
    {"right CA", "chain", "ca", "", "device", "", 0},
    {"chain does not look at the address", "chain", "ca", "", "device_other_ip", "", 0},
    {"right CA and address", "host", "ca", "", "device", "", 0},
    {"wrong CA", "chain", "other_ca", "", "device", kNoIssuerLine, kNoIssuer},
    {"system store, private CA", "chain", "", "", "device", kNoIssuerLine, kNoIssuer},
    {"look-alike of another CA", "host", "ca", "", "impostor", kNoIssuerLine, kNoIssuer},
    {"expired", "chain", "ca", "", "device_expired",
     "certificate verify failed: certificate has expired", kExpired},
    {"host, no IP subjectAltName", "host", "ca", "", "device_no_ip", kIpLine, kIpMismatch},
    {"host, another IP", "host", "ca", "", "device_other_ip", kIpLine, kIpMismatch},
    {"right pin, self-signed", "", "", "self", "self", "", 0},
    {"right pin among others", "", "", "self_other;device;self", "self", "", 0},
    {"wrong pin", "", "", "self_other", "self", kPinLine, kSelfSigned},
    {"pin of the CA, not of the server", "", "", "ca", "device", kPinLine, kNoIssuer},
    {"chain passes, pin does not", "host", "ca", "self", "device", kPinLine, kOk},
    {"pin passes, chain does not", "chain", "other_ca", "device", "device", kNoIssuerLine,
     kNoIssuer},
    {"pin and chain pass", "host", "ca", "device", "device", "", 0},
};

Settings settings_of(const Case &c) {
    Settings s;
    if (*c.verify) s["SEALWIRE_TLS_VERIFY"] = c.verify;
    if (*c.ca) s["SEALWIRE_TLS_CA_FILE"] = Certs::get().pem(c.ca);
    std::string pins, names = c.pins;
    for (size_t at = 0; !names.empty() && at != std::string::npos;) {
        const size_t end = names.find(';', at);
        pins += (pins.empty() ? "" : ";") +
                Certs::get().pin(names.substr(at, end == std::string::npos ? end : end - at));
        at = end == std::string::npos ? end : end + 1;
    }
    if (!pins.empty()) s["SEALWIRE_TLS_PIN"] = pins;
    return s;
}

void expect_refused(const Case &c, const Outcome &o) {
    EXPECT_EQ(SSL_TCP_ERR_CONNECT, o.result);
    EXPECT_TRUE(has(o.errors, c.refusal)) << testing::PrintToString(o.errors);
    EXPECT_EQ(SSL_DETAIL_HANDSHAKE, o.detail.code);
    EXPECT_EQ(c.verify_result, o.detail.ssl);
    EXPECT_EQ(0, o.detail.sys);
    // The text says what the line says, and of which device.
    EXPECT_EQ("TLS handshake with " + o.device + ": " + c.refusal, o.text);
}

TEST_F(TlsPolicy, PythonServers) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        start(settings_of(c));
        PyDevice device({c.server});
        ASSERT_NE(0, device.port()) << device.error_text();
        const Outcome o = exchange(device.port());
        if (*c.refusal == '\0') {
            EXPECT_EQ(0, o.result) << testing::PrintToString(o.errors);
            EXPECT_EQ(conn_line(false, kRequestBytes), device.next_line());
        } else {
            expect_refused(c, o);
            // Nothing of the request went out.
            EXPECT_NE(std::string::npos, device.next_line().find(" received=0"));
        }
    }
}

const char kUnauthenticatedLine[] =
    "TLS server not authenticated: set SEALWIRE_TLS_VERIFY, SEALWIRE_TLS_PIN or "
    "SEALWIRE_TLS_PINS_FILE to check it";

// The first TLS exchange that leaves its server unchecked with none of the
// settings given says so once in the process, whatever starts and stops
// follow; checked exchanges and SEALWIRE_TLS_VERIFY=none say nothing of it.
// Run in a process of its own (a test before it in this one may have had
// the line): the child tells what differed and exits 1.
TEST_F(TlsPolicy, AnUnauthenticatedServerIsToldOncePerProcess) {
    const auto named = [](const char *name) -> const Case & {
        for (const Case &c : kCases)
            if (std::strcmp(c.name, name) == 0) return c;
        throw std::logic_error(name);
    };
    const Case &pinned = named("right pin, self-signed");
    const Case &chained = named("right CA");
    const auto run_cases = [this, &pinned, &chained]() {
        const struct {
            const char *name;
            Settings settings;
            long lines;
        } cases[] = {
            {"pinned", settings_of(pinned), 0},
            {"chain checked", settings_of(chained), 0},
            {"verify none, on purpose", {{"SEALWIRE_TLS_VERIFY", "none"}}, 0},
            {"unset", {}, 1},
            {"unset, after a restart", {}, 0},
        };
        std::string differed;
        for (const auto &c : cases) {
            start(c.settings);
            PyDevice device({c.settings.count("SEALWIRE_TLS_CA_FILE") ? "device" : "self"});
            const Outcome o = exchange(device.port());
            const long lines = std::count(o.infos.begin(), o.infos.end(), kUnauthenticatedLine);
            if (device.port() == 0 || o.result != 0 || lines != c.lines)
                differed += std::string(c.name) + ": result " + std::to_string(o.result) + ", " +
                            std::to_string(lines) + " lines; ";
        }
        std::fprintf(stderr, "%s\n", differed.c_str());
        std::fflush(stderr);
        std::_Exit(differed.empty() ? 0 : 1);
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_cases(), ::testing::ExitedWithCode(0), "");
}

// s_server never answers a request: one that passes the policy reaches it
// (its body shows in the output) and then waits in vain for a reply.
TEST_F(TlsPolicy, OpensslServers) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        start(settings_of(c));
        int port = 0;
        auto server = testsupport::start_s_server(
            {"-cert", Certs::get().pem(c.server), "-key", Certs::get().key(c.server)}, &port);
        ASSERT_NE(0, port) << server->error_text();
        const Outcome o = exchange(port, true, 300);
        if (*c.refusal == '\0') {
            EXPECT_EQ(SSL_TCP_ERR_TIMEOUT, o.result) << testing::PrintToString(o.errors);
            EXPECT_NE(std::string::npos, server->read_until("hello", 5000).find("hello"));
        } else {
            expect_refused(c, o);
            // s_server finished its handshake ("CIPHER is"), then saw the
            // connection end ("ERROR") with no byte of the body before.
            const std::string out = server->read_until("\nERROR", 5000);
            EXPECT_NE(std::string::npos, out.find("CIPHER is")) << out;
            EXPECT_NE(std::string::npos, out.find("\nERROR")) << out;
            EXPECT_EQ(std::string::npos, out.find("hello")) << out;
        }
    }
}

// SEALWIRE_TLS_VERIFY=host against a device on ::1: the address must be an
// IPv6 subjectAltName of the certificate; a scope names the local interface
// and is not part of what is matched.
TEST_F(TlsPolicy, HostCheckMatchesIPv6SubjectAltNames) {
    struct V6Case {
        const char *name, *ip, *server;
        bool passes;
    } cases[] = {
        {"::1 named", "::1", "device6", true},
        {"::1 named, long form", "0:0:0:0:0:0:0:1", "device6", true},
        {"::1 named, with a scope", "::1%lo", "device6", true},
        {"another IPv6 address named", "::1", "device6_other", false},
        {"IPv4 loopback named only", "::1", "device", false},
    };
    for (const V6Case &c : cases) {
        SCOPED_TRACE(c.name);
        start({{"SEALWIRE_TLS_VERIFY", "host"}, {"SEALWIRE_TLS_CA_FILE", Certs::get().pem("ca")}});
        PyDevice device({c.server}, {"--bind", "::1"});
        ASSERT_NE(0, device.port()) << device.error_text();
        const Outcome o = exchange(device.port(), true, 2000, c.ip);
        if (c.passes) {
            EXPECT_EQ(0, o.result) << testing::PrintToString(o.errors);
            EXPECT_EQ(conn_line(false, kRequestBytes), device.next_line());
        } else {
            expect_refused(Case{c.name, "host", "ca", "", c.server, kIpLine, kIpMismatch}, o);
            EXPECT_NE(std::string::npos, device.next_line().find(" received=0"));
        }
    }
}

TEST_F(TlsPolicy, SettingsThatAreNotUnderstoodRefuseEveryExchange) {
    const std::string good = Certs::get().pin("self");
    // The last digit before '=' carries 4 bits; set one of the 2 it must leave 0.
    const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string leftover_bits = good;
    char &last = leftover_bits[leftover_bits.size() - 2];
    last = alphabet[alphabet.find(last) | 1];
    testsupport::write_file(Certs::get().file("no_cert.pem"),
                            testsupport::read_file(Certs::get().key("ca")));
    const std::string pin_form = " is not a list of sha256//<base64 of 32 bytes> separated by ';'";
    const std::string ca_form = " is not a readable PEM file of certificates";
    struct Bad {
        const char *var;
        std::string value, line;
    } cases[] = {
        {"SEALWIRE_TLS_VERIFY", "chian", "SEALWIRE_TLS_VERIFY='chian' is not one of none, chain, host"},
        {"SEALWIRE_TLS_VERIFY", "Chain", "SEALWIRE_TLS_VERIFY='Chain' is not one of none, chain, host"},
        {"SEALWIRE_TLS_VERIFY", " host", "SEALWIRE_TLS_VERIFY=' host' is not one of none, chain, host"},
        {"SEALWIRE_TLS_PIN", good.substr(0, good.size() - 2) + "=", ""},
        {"SEALWIRE_TLS_PIN", "sha1//" + good.substr(8), ""},
        {"SEALWIRE_TLS_PIN", good.substr(8), ""},
        {"SEALWIRE_TLS_PIN", good + ";", ""},
        {"SEALWIRE_TLS_PIN", good + ";;" + good, ""},
        {"SEALWIRE_TLS_PIN", good.substr(0, 20) + "*" + good.substr(21), ""},
        {"SEALWIRE_TLS_PIN", leftover_bits, ""},
        {"SEALWIRE_TLS_MIN_VERSION", "1.1", "SEALWIRE_TLS_MIN_VERSION='1.1' is not one of 1.2, 1.3"},
        {"SEALWIRE_TLS_MIN_VERSION", "1.0", "SEALWIRE_TLS_MIN_VERSION='1.0' is not one of 1.2, 1.3"},
        {"SEALWIRE_TLS_MIN_VERSION", "TLSv1.3", "SEALWIRE_TLS_MIN_VERSION='TLSv1.3' is not one of 1.2, 1.3"},
        {"SEALWIRE_TLS_MIN_VERSION", "1.3 ", "SEALWIRE_TLS_MIN_VERSION='1.3 ' is not one of 1.2, 1.3"},
        {"SEALWIRE_TLS_CA_FILE", Certs::get().file("missing.pem"), ""},
        {"SEALWIRE_TLS_CA_FILE", Certs::get().file("no_cert.pem"), ""},
        // Set but empty (a variable that expanded to nothing) is not unset.
        {"SEALWIRE_TLS_VERIFY", "", "SEALWIRE_TLS_VERIFY='' is set but empty"},
        {"SEALWIRE_TLS_PIN", "", "SEALWIRE_TLS_PIN='' is set but empty"},
        {"SEALWIRE_TLS_CA_FILE", "", "SEALWIRE_TLS_CA_FILE='' is set but empty"},
        {"SEALWIRE_TLS_MIN_VERSION", "", "SEALWIRE_TLS_MIN_VERSION='' is set but empty"},
        {"SEALWIRE_TLS_CLIENT_CERT", "", "SEALWIRE_TLS_CLIENT_CERT='' is set but empty"},
    };
    testsupport::Listener listener;
    for (Bad &b : cases) {
        if (b.line.empty())
            b.line = std::string(b.var) + "='" + b.value + "'" +
                     (std::string(b.var) == "SEALWIRE_TLS_PIN" ? pin_form : ca_form);
        SCOPED_TRACE(b.line);
        start({{b.var, b.value}});
        for (bool use_ssl : {true, false}) {
            const Outcome o = exchange(listener.port(), use_ssl);
            EXPECT_EQ(SSL_TCP_ERR_CONNECT, o.result);
            EXPECT_EQ(std::vector<std::string>{b.line}, o.errors);
            EXPECT_EQ((testsupport::Detail{SSL_DETAIL_TLS_ALLOC, 0, 0}), o.detail);
        }
        EXPECT_EQ(-1, listener.accept_one(50)) << "an exchange connected";
    }
    // One line for each setting that is not understood, and the good ones
    // do not make up for them.
    start({{"SEALWIRE_TLS_VERIFY", "hots"}, {"SEALWIRE_TLS_CA_FILE", Certs::get().pem("ca")},
           {"SEALWIRE_TLS_PIN", good + ";"}});
    EXPECT_EQ(2u, exchange(listener.port()).errors.size());
}

// A CA file that is a FIFO is refused as unreadable at once: reading it
// would hold the start (and its lock) until a writer came.
TEST_F(TlsPolicy, CaFileThatIsAFifoIsRefusedWithoutWaiting) {
    const std::string fifo = Certs::get().file("ca-fifo");
    ASSERT_TRUE(testsupport::make_fifo(fifo));
    EXPECT_TRUE(testsupport::returns_without_waiting_on_fifo(
        fifo, [&] { start({{"SEALWIRE_TLS_CA_FILE", fifo}}); }));
    testsupport::Listener listener;
    const Outcome o = exchange(listener.port());
    EXPECT_EQ(SSL_TCP_ERR_CONNECT, o.result);
    EXPECT_EQ(std::vector<std::string>{"SEALWIRE_TLS_CA_FILE='" + fifo +
                                       "' is not a readable PEM file of certificates"},
              o.errors);
    unlink(fifo.c_str());
}

// The same address, then another server behind it: the kept session of the
// first is offered, the new server cannot resume it and shows its own key.
TEST_F(TlsPolicy, ServerSwappedBehindTheAddressIsRefusedDespiteAKeptSession) {
    struct Swap {
        const char *name, *verify, *ca, *pin, *first, *second, *refusal;
    } swaps[] = {
        {"pinned", "", "", "self", "self", "self_other", kPinLine},
        {"chain and address", "host", "ca", "", "device", "impostor", kNoIssuerLine},
    };
    for (const Swap &s : swaps) {
        SCOPED_TRACE(s.name);
        Settings settings;
        if (*s.verify) settings["SEALWIRE_TLS_VERIFY"] = s.verify;
        if (*s.ca) settings["SEALWIRE_TLS_CA_FILE"] = Certs::get().pem(s.ca);
        if (*s.pin) settings["SEALWIRE_TLS_PIN"] = Certs::get().pin(s.pin);
        start(settings);
        PyDevice device({s.first, s.second});
        ASSERT_NE(0, device.port()) << device.error_text();
        for (bool resumed : {false, true}) {
            ASSERT_EQ(0, exchange(device.port()).result);
            EXPECT_EQ(conn_line(resumed, kRequestBytes), device.next_line());
        }
        device.next_server();
        for (int i = 0; i < 2; ++i) {
            const Outcome o = exchange(device.port());
            EXPECT_EQ(SSL_TCP_ERR_CONNECT, o.result) << i;
            EXPECT_TRUE(has(o.errors, s.refusal)) << testing::PrintToString(o.errors);
            const std::string line = device.next_line();
            EXPECT_NE(std::string::npos, line.find("resumed=0")) << line;
            EXPECT_NE(std::string::npos, line.find(" received=0")) << line;
        }
    }
}

// Settings are read at the first start only; a full stop and a new start
// read them again, with no session kept from before.
// An exchange still running at the last stop ends after a new start with
// SEALWIRE_TLS_VERIFY=host: the session it made under the settings of
// before (its chain verified, no address checked) is not kept, so the next
// exchange to the address runs a full handshake under the new settings and
// refuses the server whose certificate does not name the address.
TEST_F(TlsPolicy, SessionFromBeforeAStopIsNotResumedUnderNewSettings) {
    std::atomic<bool> answering{false};
    testsupport::DeviceServer::Options opt;
    opt.responder = [&](const testsupport::DeviceRequest &r) {
        if (!answering.exchange(true)) std::this_thread::sleep_for(std::chrono::seconds(1));
        testsupport::PacketHead h;
        return testsupport::make_packet(h, r.body);
    };
    opt.cert_file = Certs::get().pem("device_no_ip");
    opt.key_file = Certs::get().key("device_no_ip");
    testsupport::DeviceServer server(opt);
    const std::string ca = Certs::get().pem("ca");
    start({{"SEALWIRE_TLS_CA_FILE", ca}});
    int slow_result = -99;
    std::thread slow([&] {
        std::string body = "hello";
        std::string room(64, '\0');
        ssl_msg req{1, reinterpret_cast<unsigned char *>(&body[0]), 5, 0};
        ssl_msg rsp{0, reinterpret_cast<unsigned char *>(&room[0]), 64, 0};
        slow_result = ssl_tcp_send_msg("127.0.0.1", server.port(), &req, &rsp, nullptr, true, 0, 5000);
    });
    for (int i = 0; i < 500 && !answering.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(answering.load()) << "the first exchange never reached the device";
    // The last stop, then a start with the address check.
    start({{"SEALWIRE_TLS_CA_FILE", ca}, {"SEALWIRE_TLS_VERIFY", "host"}});
    slow.join();
    EXPECT_EQ(0, slow_result) << "the exchange of before ends as it began";
    const Outcome o = exchange(server.port());
    EXPECT_EQ(SSL_TCP_ERR_CONNECT, o.result);
    EXPECT_EQ((testsupport::Detail{SSL_DETAIL_HANDSHAKE, kIpMismatch, 0}), o.detail);
    EXPECT_EQ(0, server.resumed()) << "a session of the settings of before was resumed";
}

TEST_F(TlsPolicy, SettingsAreReadAtTheFirstStart) {
    PyDevice device({"self"});
    ASSERT_NE(0, device.port()) << device.error_text();
    start({});
    for (bool resumed : {false, true}) {
        ASSERT_EQ(0, exchange(device.port()).result);
        EXPECT_EQ(conn_line(resumed, kRequestBytes), device.next_line());
    }
    // Set now, seen only after the last stop.
    setenv("SEALWIRE_TLS_PIN", Certs::get().pin("self_other").c_str(), 1);
    {
        LogCapture quiet;
        ssl_init();
        ssl_uninit();
    }
    ASSERT_EQ(0, exchange(device.port()).result);
    EXPECT_EQ(conn_line(true, kRequestBytes), device.next_line());
    start({{"SEALWIRE_TLS_PIN", Certs::get().pin("self_other")}});
    EXPECT_EQ(SSL_TCP_ERR_CONNECT, exchange(device.port()).result);
    device.next_line();
    start({{"SEALWIRE_TLS_PIN", Certs::get().pin("self")}});
    ASSERT_EQ(0, exchange(device.port()).result);
    EXPECT_EQ(conn_line(false, kRequestBytes), device.next_line());
}

// A thread keeps the settings it read until a start reads new ones: one
// that lives across starts takes each start's settings at its next exchange.
TEST_F(TlsPolicy, AThreadLivingAcrossStartsTakesEachStartsSettings) {
    PyDevice device({"self"});
    ASSERT_NE(0, device.port()) << device.error_text();
    std::mutex m;
    std::condition_variable cv;
    int asked = 0, done = 0, result = -99;
    std::thread worker([&] {
        std::unique_lock<std::mutex> lock(m);
        for (int turn = 1; turn <= 3; ++turn) {
            if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return asked >= turn; })) return;
            lock.unlock();
            const int r = exchange(device.port()).result;
            lock.lock();
            result = r;
            done = turn;
            cv.notify_all();
        }
    });
    const struct {
        const char *pin;  // "" unset
        int result;
    } turns[] = {{"", 0}, {"self_other", SSL_TCP_ERR_CONNECT}, {"self", 0}};
    for (int turn = 1; turn <= 3; ++turn) {
        const auto &t = turns[turn - 1];
        SCOPED_TRACE(turn);
        Settings settings;
        if (*t.pin) settings["SEALWIRE_TLS_PIN"] = Certs::get().pin(t.pin);
        start(settings);
        std::unique_lock<std::mutex> lock(m);
        asked = turn;
        cv.notify_all();
        if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return done == turn; })) {
            ADD_FAILURE() << "the thread made no exchange";
            break;
        }
        EXPECT_EQ(t.result, result);
        lock.unlock();
        device.next_line();
    }
    {
        std::lock_guard<std::mutex> lock(m);
        asked = 3;  // whatever happened, the thread ends
        cv.notify_all();
    }
    worker.join();
}

// SEALWIRE_TLS_MIN_VERSION against devices that offer TLS 1.2 at most and
// ones that also offer 1.3: Python's ssl and openssl s_server.
struct VersionCase {
    const char *setting;         // "" unset
    bool device_up_to_1_2;       // the device offers no TLS 1.3
    const char *version;         // negotiated; "" refused
};
const VersionCase kVersionCases[] = {
    {"", true, "TLSv1.2"},    {"", false, "TLSv1.3"},    {"1.2", true, "TLSv1.2"},
    {"1.2", false, "TLSv1.3"}, {"1.3", false, "TLSv1.3"}, {"1.3", true, ""},
};

// The handshake's own reason is in the log, and nothing was sent.
void expect_version_refused(const Outcome &o) {
    EXPECT_EQ(SSL_TCP_ERR_CONNECT, o.result);
    EXPECT_EQ(SSL_DETAIL_HANDSHAKE, o.detail.code);
    EXPECT_GT(o.detail.ssl, 100) << "an error-queue code, not a verify result";
    bool reason = false;
    for (const std::string &e : o.errors)
        reason = reason || (e.rfind("SSL_connect failed! Error:", 0) == 0 &&
                            e.find("protocol version") != std::string::npos);
    EXPECT_TRUE(reason) << testing::PrintToString(o.errors);
}

TEST_F(TlsPolicy, LeastVersionWithPythonDevices) {
    for (const VersionCase &c : kVersionCases) {
        SCOPED_TRACE(std::string(c.setting) + (c.device_up_to_1_2 ? " / device 1.2" : " / device 1.3"));
        Settings s;
        if (*c.setting) s["SEALWIRE_TLS_MIN_VERSION"] = c.setting;
        start(s);
        std::vector<std::string> options = {"--max-version", c.device_up_to_1_2 ? "1.2" : "1.3"};
        PyDevice device({"self"}, options);
        ASSERT_NE(0, device.port()) << device.error_text();
        const Outcome o = exchange(device.port());
        if (*c.version) {
            EXPECT_EQ(0, o.result) << testing::PrintToString(o.errors);
            EXPECT_EQ(conn_line(false, kRequestBytes) + " version=" + c.version + " client=-",
                      device.next_line());
        } else {
            expect_version_refused(o);
            EXPECT_EQ("conn handshake=0 resumed=0 received=0", device.next_line());
        }
    }
}

TEST_F(TlsPolicy, LeastVersionWithOpensslServers) {
    for (const VersionCase &c : kVersionCases) {
        SCOPED_TRACE(std::string(c.setting) + (c.device_up_to_1_2 ? " / device 1.2" : " / device 1.3"));
        Settings s;
        if (*c.setting) s["SEALWIRE_TLS_MIN_VERSION"] = c.setting;
        start(s);
        std::vector<std::string> args = {"-cert", Certs::get().pem("self"), "-key",
                                         Certs::get().key("self")};
        if (c.device_up_to_1_2) args.push_back("-no_tls1_3");
        int port = 0;
        auto server = testsupport::start_s_server(args, &port);
        ASSERT_NE(0, port) << server->error_text();
        const Outcome o = exchange(port, true, 300);
        if (*c.version) {
            // s_server takes the request and never answers it. Its cipher
            // line tells the version: only TLS 1.3 suites are named TLS_*.
            EXPECT_EQ(SSL_TCP_ERR_TIMEOUT, o.result) << testing::PrintToString(o.errors);
            const std::string out = server->read_until("hello", 5000);
            const bool tls13 = std::string(c.version) == "TLSv1.3";
            EXPECT_NE(std::string::npos, out.find(tls13 ? "CIPHER is TLS_" : "CIPHER is ECDHE-"))
                << out;
        } else {
            expect_version_refused(o);
        }
    }
}

// SEALWIRE_TLS_GROUPS against an s_server that takes P-256 only: the
// exchange's context carries the list (it is made as ssl_create makes every
// context), and a list OpenSSL refuses is a setting not understood, for
// ssl_create too. X25519MLKEM768 is known from 3.5 on.
TEST_F(TlsPolicy, GroupsSetting) {
    const bool has_mlkem = OPENSSL_VERSION_NUMBER >= 0x30500000L;
    const char kUnknown[] =
        "SEALWIRE_TLS_GROUPS='X25519:nosuchgroup' is not a list of key-exchange groups this "
        "OpenSSL knows";
    const char kHybrid[] =
        "SEALWIRE_TLS_GROUPS='X25519MLKEM768' is not a list of key-exchange groups this OpenSSL "
        "knows";
    struct GroupCase {
        const char *name;
        const char *groups;  // nullptr: unset
        bool handshake;      // reaches the device
        const char *refusal; // "" no setting error, else its ERROR line
    } cases[] = {
        {"unset: the defaults, which have P-256", nullptr, true, ""},
        {"a valid list with P-256", "X25519:P-256", true, ""},
        {"a valid list without P-256", "X25519:P-384", false, ""},
        {"an unknown group", "X25519:nosuchgroup", false, kUnknown},
        {"empty", "", false, "SEALWIRE_TLS_GROUPS='' is set but empty"},
        {"the hybrid group alone", "X25519MLKEM768", false, has_mlkem ? "" : kHybrid},
    };
    std::vector<std::string> args = {"-cert", Certs::get().pem("self"), "-key",
                                     Certs::get().key("self"), "-groups", "P-256"};
    for (const GroupCase &c : cases) {
        SCOPED_TRACE(c.name);
        Settings s;
        if (c.groups != nullptr) s["SEALWIRE_TLS_GROUPS"] = c.groups;
        start(s);
        int port = 0;
        auto server = testsupport::start_s_server(args, &port);
        ASSERT_NE(0, port) << server->error_text();
        const Outcome o = exchange(port, true, 300);
        if (c.handshake) {
            // s_server takes the request and never answers it.
            EXPECT_EQ(SSL_TCP_ERR_TIMEOUT, o.result) << testing::PrintToString(o.errors);
            EXPECT_NE(std::string::npos, server->read_until("hello", 5000).find("hello"));
        } else if (*c.refusal == '\0') {
            EXPECT_EQ(SSL_TCP_ERR_CONNECT, o.result);
            EXPECT_EQ(SSL_DETAIL_HANDSHAKE, o.detail.code);
        } else {
            EXPECT_EQ(SSL_TCP_ERR_CONNECT, o.result);
            EXPECT_EQ(std::vector<std::string>{c.refusal}, o.errors);
            EXPECT_EQ((testsupport::Detail{SSL_DETAIL_TLS_ALLOC, 0, 0}), o.detail);
            LogCapture log;
            EXPECT_EQ(nullptr, ssl_create(0));
            std::vector<std::string> lines;
            for (const std::string &l : log.lines())
                if (testsupport::is_error_line(l)) lines.push_back(testsupport::log_message(l));
            EXPECT_EQ(std::vector<std::string>{c.refusal}, lines);
            EXPECT_EQ((testsupport::Detail{SSL_DETAIL_TLS_ALLOC, 0, 0}), testsupport::detail_error());
        }
    }
}

// OpenSSL 3.5 on both ends negotiates the hybrid X25519MLKEM768 (a server
// that takes nothing else still connects); the system's OpenSSL 3.0 as the
// device still connects, on X25519. A 3.0 build has no hybrid group (the
// groups test shows it refused as a setting).
TEST_F(TlsPolicy, HybridGroupWhereBothSidesHaveIt) {
    const bool has_mlkem = OPENSSL_VERSION_NUMBER >= 0x30500000L;
    struct HybridCase {
        const char *name;
        const char *openssl;  // the device's command
        const char *groups;   // all the device takes
    };
    std::vector<HybridCase> cases = {{"OpenSSL 3.0 device", "/usr/bin/openssl", "X25519"}};
    if (has_mlkem)
        cases.push_back({"device of the library's OpenSSL", SEALWIRE_TEST_OPENSSL, "X25519MLKEM768"});
    start({});
    for (const HybridCase &c : cases) {
        SCOPED_TRACE(c.name);
        int port = 0;
        auto server = testsupport::start_s_server({"-cert", Certs::get().pem("self"), "-key",
                                                   Certs::get().key("self"), "-groups", c.groups},
                                                  &port, c.openssl);
        ASSERT_NE(0, port) << server->error_text();
        const Outcome o = exchange(port, true, 300);
        // s_server takes the request and never answers it.
        EXPECT_EQ(SSL_TCP_ERR_TIMEOUT, o.result) << testing::PrintToString(o.errors);
        EXPECT_NE(std::string::npos, server->read_until("hello", 5000).find("hello"));
    }
}

// The host's own certificate, for devices that refuse a client without
// one their CA signed. The certificate file's intermediates are sent.
struct ClientCase {
    const char *name;
    const char *cert;       // certificate and key names; "" unset
    const char *device_ca;  // the device trusts clients of this CA; "" asks for none
    const char *client;     // the common name the device saw; "" refused
};
const ClientCase kClientCases[] = {
    {"the device asks for none", "host", "", "-"},
    {"none set, the device requires one", "", "host_ca", ""},
    {"signed by the device's CA", "host", "host_ca", "host-1"},
    {"through an intermediate sent along", "host_chain", "host_ca", "host-2"},
    {"the leaf without its intermediate", "host_via_inter", "host_ca", ""},
    {"signed by another CA", "host_other", "host_ca", ""},
};

// Under TLS 1.3 a device refuses the client's certificate after the
// client's part of the handshake: the exchange sees its alert where it waits
// for the reply and reports a refused set-up, as during the handshake, or,
// when the device has closed by then, fails to send.
void expect_refused_by_device(const Outcome &o) {
    ASSERT_TRUE(o.result == SSL_TCP_ERR_CONNECT || o.result == SSL_TCP_ERR_SEND)
        << o.result << testing::PrintToString(o.errors);
    if (o.result == SSL_TCP_ERR_SEND) return;
    EXPECT_EQ(SSL_DETAIL_HANDSHAKE, o.detail.code);
    bool refused = false;
    for (const std::string &e : o.errors)
        refused = refused || e.rfind("ssl_connect failed. the device refused the handshake: tlsv1", 0) == 0;
    EXPECT_TRUE(refused) << testing::PrintToString(o.errors);
    bool alert = false;
    for (const std::string &e : o.errors)
        alert = alert || (e.rfind("SSL_read failed! Error:tlsv1", 0) == 0 &&
                          e.find(" alert ") != std::string::npos);
    EXPECT_TRUE(alert) << testing::PrintToString(o.errors);
}

Settings client_settings(const ClientCase &c) {
    Settings s;
    if (*c.cert) {
        s["SEALWIRE_TLS_CLIENT_CERT"] = Certs::get().pem(c.cert);
        s["SEALWIRE_TLS_CLIENT_KEY"] = Certs::get().key(c.cert);
    }
    return s;
}

TEST_F(TlsPolicy, ClientCertificateWithPythonDevices) {
    for (const ClientCase &c : kClientCases) {
        SCOPED_TRACE(c.name);
        start(client_settings(c));
        std::vector<std::string> options = {"--max-version", "1.3"};
        if (*c.device_ca) options = {"--client-ca", Certs::get().pem(c.device_ca)};
        PyDevice device({"self"}, options);
        ASSERT_NE(0, device.port()) << device.error_text();
        if (*c.client) {
            // The second exchange resumes in the shared context.
            for (bool resumed : {false, true}) {
                const Outcome o = exchange(device.port());
                EXPECT_EQ(0, o.result) << testing::PrintToString(o.errors);
                EXPECT_EQ(conn_line(resumed, kRequestBytes) + " version=TLSv1.3 client=" + c.client,
                          device.next_line());
            }
        } else {
            expect_refused_by_device(exchange(device.port()));
            EXPECT_EQ("conn handshake=0 resumed=0 received=0", device.next_line());
        }
    }
}

TEST_F(TlsPolicy, ClientCertificateWithOpensslServers) {
    for (const ClientCase &c : kClientCases) {
        if (!*c.device_ca) continue;
        SCOPED_TRACE(c.name);
        start(client_settings(c));
        int port = 0;
        auto server = testsupport::start_s_server(
            {"-cert", Certs::get().pem("self"), "-key", Certs::get().key("self"), "-Verify", "1",
             "-verify_return_error", "-CAfile", Certs::get().pem(c.device_ca)},
            &port);
        ASSERT_NE(0, port) << server->error_text();
        const Outcome o = exchange(port, true, 300);
        if (*c.client) {
            EXPECT_EQ(SSL_TCP_ERR_TIMEOUT, o.result) << testing::PrintToString(o.errors);
            const std::string out = server->read_until("hello", 5000);
            EXPECT_NE(std::string::npos, out.find(std::string("subject=CN = ") + c.client)) << out;
            EXPECT_NE(std::string::npos, out.find("hello")) << out;
        } else {
            expect_refused_by_device(o);
            // s_server's own reason, on its standard error.
            const std::string out = server->read_until("hello", 300);
            EXPECT_EQ(std::string::npos, out.find("hello")) << out;
            const std::string err = server->error_text();
            EXPECT_NE(std::string::npos, err.find(":tls_process_client_certificate:")) << err;
        }
    }
}

TEST_F(TlsPolicy, ClientCertificateSettingsThatAreNotUnderstood) {
    const Certs &k = Certs::get();
    testsupport::run("openssl pkey -in " + shell_quote(k.key("host")) + " -aes128 -passout pass:x -out " +
                     shell_quote(k.file("host_enc.key")));
    const std::string cert = "SEALWIRE_TLS_CLIENT_CERT='" + k.pem("host") + "'";
    const std::string key = "SEALWIRE_TLS_CLIENT_KEY='" + k.key("host") + "'";
    const std::string no_key = " is not a readable unencrypted PEM private key";
    struct Bad {
        const char *name;
        std::string cert, key;
        std::vector<std::string> lines;
    } cases[] = {
        {"a certificate alone", k.pem("host"), "",
         {cert + " is set without SEALWIRE_TLS_CLIENT_KEY"}},
        {"a key alone", "", k.key("host"), {key + " is set without SEALWIRE_TLS_CLIENT_CERT"}},
        {"an empty key", k.pem("host"), "-", {"SEALWIRE_TLS_CLIENT_KEY='' is set but empty"}},
        {"no certificate file", k.file("missing.pem"), k.key("host"),
         {"SEALWIRE_TLS_CLIENT_CERT='" + k.file("missing.pem") +
          "' is not a readable PEM file of certificates"}},
        {"a key where the certificate goes", k.key("host"), k.key("host"),
         {"SEALWIRE_TLS_CLIENT_CERT='" + k.key("host") +
          "' is not a readable PEM file of certificates"}},
        {"a certificate where the key goes", k.pem("host"), k.pem("host"),
         {"SEALWIRE_TLS_CLIENT_KEY='" + k.pem("host") + "'" + no_key}},
        {"an encrypted key", k.pem("host"), k.file("host_enc.key"),
         {"SEALWIRE_TLS_CLIENT_KEY='" + k.file("host_enc.key") + "'" + no_key}},
        {"the key of another certificate", k.pem("host"), k.key("host_other"),
         {"SEALWIRE_TLS_CLIENT_KEY='" + k.key("host_other") + "' is not the key of " + cert}},
    };
    testsupport::Listener listener;
    for (const Bad &b : cases) {
        SCOPED_TRACE(b.name);
        Settings s;
        if (!b.cert.empty()) s["SEALWIRE_TLS_CLIENT_CERT"] = b.cert;
        if (!b.key.empty()) s["SEALWIRE_TLS_CLIENT_KEY"] = b.key == "-" ? "" : b.key;
        start(s);
        for (bool use_ssl : {true, false}) {
            const Outcome o = exchange(listener.port(), use_ssl);
            EXPECT_EQ(SSL_TCP_ERR_CONNECT, o.result);
            EXPECT_EQ(b.lines, o.errors);
            EXPECT_EQ((testsupport::Detail{SSL_DETAIL_TLS_ALLOC, 0, 0}), o.detail);
        }
        EXPECT_EQ(-1, listener.accept_one(50)) << "an exchange connected";
    }
}

// SEALWIRE_TLS_PINS_FILE: a fleet of devices with their own self-signed
// certificates, each on its own port, pinned one by one.
std::string replace_file(const std::string &path, const std::string &text) {
    testsupport::write_file(path + ".new", text);
    EXPECT_EQ(0, std::rename((path + ".new").c_str(), path.c_str()));
    return path;
}

class PinsFile : public TlsPolicy {
protected:
    std::string path() const { return Certs::get().file("pins"); }
    std::string in_file() const { return "SEALWIRE_TLS_PINS_FILE='" + path() + "'"; }
    static std::string device(int port) { return "127.0.0.1:" + std::to_string(port); }
    // {A}, {B}, {C} in text become the ports of the three devices.
    static std::string with_ports(std::string text, const std::vector<int> &ports) {
        for (size_t i = 0; i < ports.size(); ++i) {
            const std::string mark = std::string("{") + char('A' + i) + "}";
            for (size_t at; (at = text.find(mark)) != std::string::npos;)
                text.replace(at, mark.size(), std::to_string(ports[i]));
        }
        return text;
    }
    // The pin of a certificate by its name, in text: {pin:self}.
    static std::string with_pins(std::string text) {
        for (size_t at; (at = text.find("{pin:")) != std::string::npos;) {
            const size_t end = text.find('}', at);
            text.replace(at, end + 1 - at, Certs::get().pin(text.substr(at + 5, end - at - 5)));
        }
        return text;
    }
};

TEST_F(PinsFile, AFleetOfDevicesEachWithItsOwnPin) {
    PyDevice a({"self"}), b({"self_other"}), c({"device"});
    PyDevice *devices[] = {&a, &b, &c};
    const std::vector<int> ports = {a.port(), b.port(), c.port()};
    for (int p : ports) ASSERT_NE(0, p);
    const std::string unknown = "no pin for " + device(c.port()) + " in " + in_file() +
                                ", and no SEALWIRE_TLS_PIN";
    const std::string mismatch = "server public key matches no pin of " + device(a.port()) +
                                 " in " + in_file();
    struct Case {
        const char *name;
        std::string file;
        Settings more;
        int device;          // 0, 1, 2: a, b, c
        std::string refusal;  // "" passes
        int verify_result;
    } cases[] = {
        {"a's own entry", "# the fleet\n127.0.0.1:{A} {pin:self}\n127.0.0.1:{B} {pin:self_other}\n", {}, 0, "", 0},
        {"b's own entry", "127.0.0.1:{A} {pin:self}\n127.0.0.1:{B} {pin:self_other}\n", {}, 1, "", 0},
        {"no entry and no SEALWIRE_TLS_PIN", "127.0.0.1:{A} {pin:self}\n", {}, 2, unknown, 0},
        {"no entry: SEALWIRE_TLS_PIN stands in", "127.0.0.1:{A} {pin:self}\n",
         {{"SEALWIRE_TLS_PIN", "{pin:device}"}}, 2, "", 0},
        {"an entry: SEALWIRE_TLS_PIN is not consulted", "127.0.0.1:{A} {pin:self_other}\n",
         {{"SEALWIRE_TLS_PIN", "{pin:self}"}}, 0, mismatch, kSelfSigned},
        {"one of several pins", "127.0.0.1:{A} {pin:device};{pin:self}\n", {}, 0, "", 0},
        {"the port wins over the address alone", "127.0.0.1 {pin:self_other}\n127.0.0.1:{A} {pin:self}\n", {}, 0, "", 0},
        {"the address alone", "127.0.0.1 {pin:self_other}\n127.0.0.1:{A} {pin:self}\n", {}, 1, "", 0},
        {"pin and chain pass", "127.0.0.1:{C} {pin:device}\n",
         {{"SEALWIRE_TLS_VERIFY", "host"}, {"SEALWIRE_TLS_CA_FILE", "ca"}}, 2, "", 0},
        {"pin passes, chain does not", "127.0.0.1:{C} {pin:device}\n",
         {{"SEALWIRE_TLS_VERIFY", "chain"}, {"SEALWIRE_TLS_CA_FILE", "other_ca"}}, 2,
         kNoIssuerLine, kNoIssuer},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        replace_file(path(), with_pins(with_ports(k.file, ports)));
        Settings s = {{"SEALWIRE_TLS_PINS_FILE", path()}};
        for (const auto &kv : k.more)
            s[kv.first] = kv.first == "SEALWIRE_TLS_CA_FILE" ? Certs::get().pem(kv.second)
                                                             : with_pins(kv.second);
        start(s);
        PyDevice &d = *devices[k.device];
        const Outcome o = exchange(ports[static_cast<size_t>(k.device)]);
        if (k.refusal.empty()) {
            EXPECT_EQ(0, o.result) << testing::PrintToString(o.errors);
            EXPECT_EQ(conn_line(false, kRequestBytes), d.next_line());
        } else {
            EXPECT_EQ(SSL_TCP_ERR_CONNECT, o.result);
            EXPECT_TRUE(has(o.errors, k.refusal)) << testing::PrintToString(o.errors);
            EXPECT_EQ((testsupport::Detail{SSL_DETAIL_HANDSHAKE, k.verify_result, 0}), o.detail);
            if (k.refusal == unknown)  // refused before connecting
                EXPECT_EQ("", d.next_line(300));
            else
                EXPECT_NE(std::string::npos, d.next_line().find(" received=0"));
        }
    }
}

// An entry is the device's however its address is written: an IPv4-mapped
// address is its IPv4 address (the scope of one names nothing), and its
// session is the one kept for the IPv4 address. Here the entry's pin is
// not the device's key while SEALWIRE_TLS_PIN is: a form that missed the
// entry would connect.
TEST_F(PinsFile, EveryFormOfAnAddressFindsItsEntryAndSession) {
    PyDevice d({"self"});
    ASSERT_NE(0, d.port());
    const std::string entry = "127.0.0.1:" + std::to_string(d.port());
    replace_file(path(), with_pins(entry + " {pin:self_other}\n"));
    start({{"SEALWIRE_TLS_PINS_FILE", path()}, {"SEALWIRE_TLS_PIN", Certs::get().pin("self")}});
    const char *const forms[] = {"127.0.0.1", "::ffff:127.0.0.1", "::ffff:7f00:1",
                                 "::ffff:127.0.0.1%lo", "0:0:0:0:0:FFFF:7F00:0001"};
    for (const char *ip : forms) {
        SCOPED_TRACE(ip);
        const Outcome o = exchange(d.port(), true, 10000, ip);
        EXPECT_EQ(SSL_TCP_ERR_CONNECT, o.result);
        bool mismatch = false;
        for (const std::string &e : o.errors)
            mismatch = mismatch || e.find("server public key matches no pin of ") == 0;
        EXPECT_TRUE(mismatch) << testing::PrintToString(o.errors);
        EXPECT_EQ(conn_line(false, 0), d.next_line());
    }
    replace_file(path(), with_pins(entry + " {pin:self}\n"));
    bool first = true;
    for (const char *ip : forms) {
        SCOPED_TRACE(ip);
        const Outcome o = exchange(d.port(), true, 10000, ip);
        EXPECT_EQ(0, o.result) << testing::PrintToString(o.errors);
        EXPECT_EQ(conn_line(!first, 69), d.next_line());
        first = false;
    }
}

// The file is read again at the next exchange after it changed, without a
// new start; a line that does not parse refuses every exchange until it is
// mended; a kept session does not get past a pin taken away.
TEST_F(PinsFile, ReadAgainWhenItChanges) {
    PyDevice d({"self"});
    ASSERT_NE(0, d.port());
    testsupport::Listener plain;
    std::remove(path().c_str());
    start({{"SEALWIRE_TLS_PINS_FILE", path()}});
    const std::string entry = device(d.port()) + " ";
    struct Step {
        const char *name;
        std::string file;   // "-": no file
        std::string error;  // "" passes
        const char *line;   // the device's line; "" none
    } steps[] = {
        {"no file yet", "-", in_file() + " cannot be read (system error 2)", ""},
        {"a wrong pin", entry + "{pin:self_other}\n",
         "server public key matches no pin of " + device(d.port()) + " in " + in_file(),
         "conn handshake=1 resumed=0 received=0"},
        {"the right pin", entry + "{pin:self}\n", "", "conn handshake=1 resumed=0 received=69"},
        {"resumed", "", "", "conn handshake=1 resumed=1 received=69"},
        {"a line that does not parse", "# devices\n" + entry + "{pin:self}\n127.0.0.1:80x {pin:self}\n",
         in_file() + " line 3: '127.0.0.1:80x' is not an IPv4 or IPv6 address, IPv4:port or [IPv6]:port", ""},
        {"mended", entry + "{pin:self}\n", "", "conn handshake=1 resumed=1 received=69"},
        {"the pin taken away from a kept session", entry + "{pin:device}\n",
         "server public key matches no pin of " + device(d.port()) + " in " + in_file(),
         "conn handshake=1 resumed=1 received=0"},
    };
    // No exchange here waits for its time-out, which only ends a hang: one
    // that a stalled machine could reach fails a step for nothing.
    constexpr int kHangMs = 10000;
    for (const Step &st : steps) {
        SCOPED_TRACE(st.name);
        if (st.file == "-") std::remove(path().c_str());
        else if (!st.file.empty()) replace_file(path(), with_pins(st.file));
        const Outcome o = exchange(d.port(), true, kHangMs);
        if (st.error.empty()) {
            EXPECT_EQ(0, o.result) << testing::PrintToString(o.errors);
        } else {
            EXPECT_EQ(SSL_TCP_ERR_CONNECT, o.result);
            EXPECT_TRUE(has(o.errors, st.error)) << testing::PrintToString(o.errors);
        }
        EXPECT_EQ(st.line, d.next_line(*st.line ? 10000 : 300));
        // A file that cannot be used refuses plain exchanges too, before
        // connecting; a good one leaves them alone. The plain device hangs
        // up as soon as it is connected to, which ends the exchange.
        const bool unusable = *st.line == '\0';
        std::future<Outcome> plain_exchange = std::async(
            std::launch::async, [&plain] { return exchange(plain.port(), false, kHangMs); });
        if (unusable) {
            const Outcome p = plain_exchange.get();
            EXPECT_EQ(std::vector<std::string>{st.error}, p.errors);
            EXPECT_EQ((testsupport::Detail{SSL_DETAIL_TLS_ALLOC, 0, 0}), p.detail);
            // It has returned: a connection it made would be waiting here.
            EXPECT_EQ(-1, plain.accept_one(50));
        } else {
            const int fd = plain.accept_one(kHangMs);
            EXPECT_GE(fd, 0) << "the plain exchange did not connect";
            if (fd >= 0) close(fd);
            EXPECT_NE(0, plain_exchange.get().result);
        }
    }
}

// Eight threads exchange while the file is replaced again and again, with
// the right pin and a wrong one by turns: every exchange passes or is
// refused for the wrong pin, none finds the file unusable, and once the
// right pin stays every exchange passes.
TEST_F(PinsFile, ReplacedWhileEightThreadsExchange) {
    testsupport::DeviceServer::Options opt;
    opt.responder = [](const testsupport::DeviceRequest &r) {
        testsupport::PacketHead h;
        return testsupport::make_packet(h, r.body);
    };
    opt.cert_file = Certs::get().pem("self");
    opt.key_file = Certs::get().key("self");
    testsupport::DeviceServer server(opt);
    const std::string good = device(server.port()) + " " + Certs::get().pin("self") + "\n";
    const std::string bad = "# wrong\n" + device(server.port()) + " " + Certs::get().pin("self_other") + "\n";
    replace_file(path(), good);
    start({{"SEALWIRE_TLS_PINS_FILE", path()}});
    std::atomic<bool> stop{false};
    std::atomic<int> passed{0}, refused{0}, other{0};
    auto one = [&](int *result, testsupport::Detail *detail) {
        std::string body = "hello";
        std::string room(64, '\0');
        ssl_msg req{1, reinterpret_cast<unsigned char *>(&body[0]), 5, 0};
        ssl_msg rsp{0, reinterpret_cast<unsigned char *>(&room[0]), 64, 0};
        *result = ssl_tcp_send_msg("127.0.0.1", server.port(), &req, &rsp, nullptr, true, 0, 5000);
        *detail = testsupport::detail_error();
    };
    std::vector<std::thread> threads;
    {
        LogCapture quiet;  // every refusal writes its lines
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 400 && !stop; ++i) {
                    int r = 0;
                    testsupport::Detail d;
                    one(&r, &d);
                    if (r == 0) passed++;
                    else if (r == SSL_TCP_ERR_CONNECT && d == testsupport::Detail{SSL_DETAIL_HANDSHAKE, kSelfSigned, 0}) refused++;
                    else other++;
                }
            });
        for (int v = 0; v < 40; ++v) {
            replace_file(path(), v % 2 ? good : bad);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        replace_file(path(), good);
        stop = true;
        for (std::thread &t : threads) t.join();
    }
    EXPECT_EQ(0, other.load());
    EXPECT_GT(passed.load(), 0);
    EXPECT_GT(refused.load(), 0) << "no exchange saw a wrong pin: the file was never read again";
    LogCapture quiet;
    for (int t = 0; t < 8; ++t) {
        int r = -99;
        testsupport::Detail d;
        one(&r, &d);
        EXPECT_EQ(0, r);
    }
}

}  // namespace
