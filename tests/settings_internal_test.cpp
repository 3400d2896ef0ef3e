// ssl_set_option and the table of settings: each setting's good value, a
// bad one that keeps the good, NULL that unsets it whatever the environment
// says, before and after ssl_init; values that win over the environment
// and outlast a stop; two threads setting at once. What the values do to
// an exchange is in tls_policy_test.cpp and host_api_test.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "device_server.h"
#include "sealwire.h"
#include "test_cert.h"
#include "test_support.h"
#include "tls_conn.h"
#include "transport/tls_policy.h"

using testsupport::LogCapture;

namespace {

const char kPin[] = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
const char kOtherPin[] = "sha256//BAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ=";

// The files the values name, made once.
struct Files {
    testsupport::TempDir dir;
    std::string cert, key, other_key, pins, bad_pins, missing;
    Files() {
        cert = dir.file("cert.pem");
        key = dir.file("key.pem");
        other_key = dir.file("other_key.pem");
        EXPECT_TRUE(testsupport::make_test_certificate(cert, key));
        EXPECT_TRUE(testsupport::make_test_certificate(dir.file("other.pem"), other_key));
        pins = dir.file("pins");
        testsupport::write_file(pins, std::string("127.0.0.1 ") + kPin + "\n");
        bad_pins = dir.file("bad_pins");
        testsupport::write_file(bad_pins, "# devices\n127.0.0.1 sha256//nope\n");
        missing = dir.file("no/such/file");
    }
};

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::string value_of(const char *name) {
    std::string v;
    return sw::SettingValues().get(name, &v) == sw::SettingState::value ? v : "<unset>";
}

std::string detail_text() {
    char text[512];
    ssl_get_detail_text(text, sizeof text);
    return text;
}

class Settings : public ::testing::Test {
protected:
    static void SetUpTestSuite() { files = new Files; }
    static void TearDownTestSuite() {
        delete files;
        files = nullptr;
    }
    void TearDown() override {
        LogCapture quiet;
        while (started_ > 0) stop();
        sw::forget_given_settings();
    }
    void start() {
        LogCapture quiet;
        ssl_init();
        ++started_;
    }
    void stop() {
        LogCapture quiet;
        ssl_uninit();
        --started_;
    }
    static Files *files;
    int started_ = 0;
};
Files *Settings::files = nullptr;

struct Row {
    const char *name;
    std::string good, bad, refusal;  // refusal: the words of the ERROR line and the text
    const char *first = nullptr;     // a setting given before it, to first_value
    std::string first_value;
};

std::vector<Row> rows(const Files &f) {
    return {
        {"SEALWIRE_LOG", "error", "loud", "SEALWIRE_LOG='loud' is not info, error or off", nullptr, ""},
        {"SEALWIRE_LOG_FILE", f.dir.file("lib.log"), f.missing,
         "SEALWIRE_LOG_FILE='" + f.missing + "' cannot be opened for appending (system error 2)", nullptr, ""},
        {"SEALWIRE_TLS_VERIFY", "host", "hots", "SEALWIRE_TLS_VERIFY='hots' is not one of none, chain, host", nullptr, ""},
        {"SEALWIRE_TLS_CA_FILE", f.cert, f.key,
         "SEALWIRE_TLS_CA_FILE='" + f.key + "' is not a readable PEM file of certificates", nullptr, ""},
        {"SEALWIRE_TLS_PIN", std::string(kPin) + ";" + kOtherPin, std::string(kPin) + ";",
         std::string("SEALWIRE_TLS_PIN='") + kPin +
             ";' is not a list of sha256//<base64 of 32 bytes> separated by ';'", nullptr, ""},
        {"SEALWIRE_TLS_PINS_FILE", f.pins, f.bad_pins,
         "SEALWIRE_TLS_PINS_FILE='" + f.bad_pins +
             "' line 2: 'sha256//nope' is not a list of sha256//<base64 of 32 bytes> separated by "
             "';'", nullptr, ""},
        {"SEALWIRE_TLS_CLIENT_CERT", f.cert, f.missing,
         "SEALWIRE_TLS_CLIENT_CERT='" + f.missing + "' is not a readable PEM file of certificates",
         nullptr, ""},
        // Checked against the certificate set before it.
        {"SEALWIRE_TLS_CLIENT_KEY", f.key, f.other_key,
         "SEALWIRE_TLS_CLIENT_KEY='" + f.other_key + "' is not the key of SEALWIRE_TLS_CLIENT_CERT='" +
             f.cert + "'",
         "SEALWIRE_TLS_CLIENT_CERT", f.cert},
        {"SEALWIRE_TLS_MIN_VERSION", "1.3", "1.1", "SEALWIRE_TLS_MIN_VERSION='1.1' is not one of 1.2, 1.3", nullptr, ""},
        {"SEALWIRE_CHECK_REPLY_DIGEST", "1", "yes", "SEALWIRE_CHECK_REPLY_DIGEST='yes' is not one of 0, 1", nullptr, ""},
        {"SSLKEYLOGFILE", f.dir.file("keys"), f.missing,
         "SSLKEYLOGFILE='" + f.missing + "' cannot be opened for appending (system error 2)", nullptr, ""},
        {"SEALWIRE_NO_SUCH", "", "1", "no setting is named 'SEALWIRE_NO_SUCH'", nullptr, ""},
    };
}

// Every setting, first with the library stopped (the value waits for the
// start), then started (it is applied at once): a good value is taken, a bad
// one refused with one ERROR line and the detail, keeping the good one, and
// NULL unsets it although the environment sets it.
TEST_F(Settings, EverySettingTakesGoodValuesRefusesBadOnesAndUnsets) {
    for (const bool started : {false, true}) {
        for (const Row &r : rows(*files)) {
            SCOPED_TRACE(std::string(r.name) + (started ? " started" : " stopped"));
            setenv(r.name, r.good.empty() ? "1" : r.good.c_str(), 1);
            if (started) start();
            const bool known = !r.good.empty();
            if (r.first != nullptr) {
                LogCapture quiet;
                ASSERT_EQ(0, ssl_set_option(r.first, r.first_value.c_str()));
            }
            // Once applied, the log file takes the lines.
            const bool to_file = started && std::string(r.name) == "SEALWIRE_LOG_FILE";
            if (known) {
                EXPECT_EQ(0, ssl_set_option(r.name, r.good.c_str()));
                EXPECT_EQ(r.good, value_of(r.name));
            }
            SetLastDetailError(-7, -7, -7);
            std::vector<std::string> lines;
            {
                if (to_file) testsupport::write_file(r.good, "");
                LogCapture log;
                EXPECT_EQ(-1, ssl_set_option(r.name, r.bad.c_str()));
                lines = log.lines();
                if (to_file) {
                    EXPECT_TRUE(lines.empty());
                    lines = lines_of(testsupport::read_file(r.good));
                }
            }
            ASSERT_EQ(1u, lines.size()) << testing::PrintToString(lines);
            EXPECT_TRUE(testsupport::is_error_line(lines[0]));
            EXPECT_EQ(r.refusal + "; the setting keeps its value",
                      testsupport::log_message(lines[0]));
            EXPECT_EQ(r.refusal, detail_text());
            if (started) {
                EXPECT_EQ((testsupport::Detail{SSL_DETAIL_TLS_ALLOC, 0, 0}), testsupport::detail_error());
            }
            if (known) {
                EXPECT_EQ(r.good, value_of(r.name)) << "the refused value is not taken";
                EXPECT_EQ(-1, ssl_set_option(r.name, "")) << "empty is not unset";
                EXPECT_EQ(r.good, value_of(r.name));
                LogCapture quiet;
                EXPECT_EQ(0, ssl_set_option(r.name, nullptr));
                EXPECT_EQ("<unset>", value_of(r.name));
            }
            if (!started) start();
            if (known) {
                EXPECT_EQ("<unset>", value_of(r.name)) << "NULL wins over the environment";
            }
            stop();
            unsetenv(r.name);
            if (r.first != nullptr) {
                LogCapture quiet;
                EXPECT_EQ(0, ssl_set_option(r.first, nullptr));
            }
        }
    }
    LogCapture quiet;
    EXPECT_EQ(-1, ssl_set_option(nullptr, "1"));
}

// A value given wins over the environment and lasts across stops and
// starts; the policy that exchanges take follows at once.
TEST_F(Settings, GivenValuesWinOverTheEnvironmentAndOutlastAStop) {
    setenv("SEALWIRE_TLS_VERIFY", "none", 1);
    setenv("SEALWIRE_TLS_PIN", kOtherPin, 1);
    start();
    EXPECT_EQ(sw::TlsVerify::None, sw::current_tls_policy()->verify);
    {
        LogCapture quiet;
        ASSERT_EQ(0, ssl_set_option("SEALWIRE_TLS_VERIFY", "chain"));
        ASSERT_EQ(0, ssl_set_option("SEALWIRE_TLS_PIN", kPin));
    }
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const std::shared_ptr<const sw::TlsPolicy> p = sw::current_tls_policy();
        EXPECT_EQ(sw::TlsVerify::Chain, p->verify);
        ASSERT_EQ(1u, p->pins.size());
        sw::PinDigest pin;
        ASSERT_TRUE(sw::read_pin(kPin, &pin));
        EXPECT_EQ(pin, p->pins[0]);
        stop();
        start();
    }
    // A CA file alone checks the chain; none said explicitly checks nothing.
    {
        LogCapture quiet;
        ASSERT_EQ(0, ssl_set_option("SEALWIRE_TLS_VERIFY", nullptr));
        unsetenv("SEALWIRE_TLS_VERIFY");
        ASSERT_EQ(0, ssl_set_option("SEALWIRE_TLS_CA_FILE", files->cert.c_str()));
    }
    EXPECT_EQ(sw::TlsVerify::Chain, sw::current_tls_policy()->verify);
    {
        LogCapture quiet;
        ASSERT_EQ(0, ssl_set_option("SEALWIRE_TLS_VERIFY", "none"));
    }
    EXPECT_EQ(sw::TlsVerify::None, sw::current_tls_policy()->verify);
    LogCapture quiet;
    for (const char *name : {"SEALWIRE_TLS_VERIFY", "SEALWIRE_TLS_PIN", "SEALWIRE_TLS_CA_FILE"}) {
        EXPECT_EQ(0, ssl_set_option(name, nullptr));
        unsetenv(name);
    }
}

// Two threads set the pin over and over while a third takes the policy:
// every policy holds one of the two pins whole, and the last value set is
// one of them.
TEST_F(Settings, ThreadsSettingAtOnceLeaveOneOfTheirValues) {
    start();
    sw::PinDigest a, b;
    ASSERT_TRUE(sw::read_pin(kPin, &a));
    ASSERT_TRUE(sw::read_pin(kOtherPin, &b));
    std::atomic<bool> done{false};
    std::atomic<int> mixed{0}, seen{0};
    LogCapture quiet;
    std::thread reader([&] {
        while (!done.load()) {
            const std::shared_ptr<const sw::TlsPolicy> p = sw::current_tls_policy();
            if (p->pins.empty()) continue;
            ++seen;
            if (p->pins.size() != 1 || (p->pins[0] != a && p->pins[0] != b)) ++mixed;
        }
    });
    std::vector<std::thread> setters;
    for (const char *pin : {kPin, kOtherPin})
        setters.emplace_back([pin] {
            for (int i = 0; i < 100; ++i) EXPECT_EQ(0, ssl_set_option("SEALWIRE_TLS_PIN", pin));
        });
    for (auto &t : setters) t.join();
    done = true;
    reader.join();
    EXPECT_EQ(0, mixed.load());
    EXPECT_GT(seen.load(), 0);
    const std::string last = value_of("SEALWIRE_TLS_PIN");
    EXPECT_TRUE(last == kPin || last == kOtherPin) << last;
    EXPECT_EQ(0, ssl_set_option("SEALWIRE_TLS_PIN", nullptr));
}

// The pin of a certificate file, by the openssl command.
std::string pin_of(const std::string &cert) {
    std::string out;
    testsupport::run("openssl x509 -in " + testsupport::shell_quote(cert) +
                         " -pubkey -noout | openssl pkey -pubin -outform der | "
                         "openssl dgst -sha256 -binary | openssl base64 -A",
                     &out);
    return "sha256//" + out;
}

int tls_exchange(int port) {
    char body[] = "hello";
    char room[64];
    ssl_msg req{1, reinterpret_cast<unsigned char *>(body), 5, 0};
    ssl_msg rsp{0, reinterpret_cast<unsigned char *>(room), sizeof room, 0};
    LogCapture quiet;
    return ssl_tcp_send_msg("127.0.0.1", port, &req, &rsp, nullptr, true, 0, 2000);
}

// Against a TLS device: the exchange after a set follows it, the shared
// client context included (a CA file given after exchanges without roots
// is used at once), and the values outlast a stop.
TEST_F(Settings, TheNextExchangeFollowsWhatWasSet) {
    testsupport::DeviceServer::Options o;
    o.responder = testsupport::echo_reply;
    o.cert_file = files->cert;
    o.key_file = files->key;
    testsupport::DeviceServer device(o);
    setenv("SEALWIRE_TLS_PIN", kPin, 1);  // not the device's
    start();
    EXPECT_EQ(SSL_TCP_ERR_CONNECT, tls_exchange(device.port()));
    {
        LogCapture quiet;
        ASSERT_EQ(0, ssl_set_option("SEALWIRE_TLS_PIN", pin_of(files->cert).c_str()));
    }
    EXPECT_EQ(SSL_TCP_OK, tls_exchange(device.port()));
    EXPECT_EQ(SSL_TCP_OK, tls_exchange(device.port()));
    {
        LogCapture quiet;
        ASSERT_EQ(0, ssl_set_option("SEALWIRE_TLS_CA_FILE", files->cert.c_str()));
    }
    EXPECT_EQ(SSL_TCP_OK, tls_exchange(device.port())) << "the new context trusts the CA file";
    {
        LogCapture quiet;
        ASSERT_EQ(0, ssl_set_option("SEALWIRE_TLS_CA_FILE", files->dir.file("other.pem").c_str()));
    }
    EXPECT_EQ(SSL_TCP_ERR_CONNECT, tls_exchange(device.port()));
    EXPECT_EQ((testsupport::Detail{SSL_DETAIL_HANDSHAKE, 18, 0}), testsupport::detail_error())
        << "a self-signed certificate the CA file does not hold";
    {
        LogCapture quiet;
        ASSERT_EQ(0, ssl_set_option("SEALWIRE_TLS_CA_FILE", nullptr));
    }
    stop();
    start();
    EXPECT_EQ(SSL_TCP_OK, tls_exchange(device.port())) << "the given pin wins after a new start";
    unsetenv("SEALWIRE_TLS_PIN");
}

}  // namespace
