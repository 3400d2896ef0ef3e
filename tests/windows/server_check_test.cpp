// The exchange's check of its TLS server under Windows, set in the process's
// own environment block as a host would (SetEnvironmentVariable) and read
// at the next start: against the Linux reference server (`sealwire serve
// --tls`, a self-signed certificate for CN=127.0.0.1 without subjectAltName).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sealwire.h"
#include "win_support.h"

namespace {

std::string env_text(const char *name) {
    const char *v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
}

void set_env(const char *name, const std::string &value) {
    SetEnvironmentVariableA(name, value.empty() ? nullptr : value.c_str());
}

struct Outcome {
    int result = 99, code = 0, ssl = 0, sys = 0;
    std::vector<std::string> lines;
};

// One start with exactly these settings, one TLS exchange, one stop.
Outcome exchange_with(const std::string &verify, const std::string &ca, const std::string &pin) {
    set_env("SEALWIRE_TLS_VERIFY", verify);
    set_env("SEALWIRE_TLS_CA_FILE", ca);
    set_env("SEALWIRE_TLS_PIN", pin);
    Outcome o;
    wintest::DebugLogCapture log;
    ssl_init();
    std::string body = "checked";
    std::string room(64, '\0');
    ssl_msg req{1, reinterpret_cast<unsigned char *>(&body[0]), static_cast<int32_t>(body.size()), 0};
    ssl_msg rsp{0, reinterpret_cast<unsigned char *>(&room[0]), 64, 0};
    const std::string key = env_text("SEALWIRE_SERVER_KEY");
    o.result = ssl_tcp_send_msg("127.0.0.1", std::atoi(env_text("SEALWIRE_TLS_PORT").c_str()),
                                &req, &rsp, key.c_str(), true, 0, 10000);
    ssl_get_detail_error(&o.code, &o.ssl, &o.sys);
    if (o.result == 0) {
        EXPECT_EQ(body, room.substr(0, static_cast<size_t>(rsp.buf_len)));
    }
    ssl_uninit();
    for (const std::string &l : log.lines()) o.lines.push_back(wintest::log_message(l));
    return o;
}

class ServerCheck : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE("", env_text("SEALWIRE_TLS_PORT")) << "run through run_windows_tests.py";
        ASSERT_NE("", env_text("SEALWIRE_SERVER_PIN"));
    }
    void TearDown() override {
        for (const char *v : {"SEALWIRE_TLS_VERIFY", "SEALWIRE_TLS_CA_FILE", "SEALWIRE_TLS_PIN"})
            set_env(v, "");
    }
};

TEST_F(ServerCheck, SettingsFromTheProcessBlockDecide) {
    const std::string pin = env_text("SEALWIRE_SERVER_PIN");
    std::string other_pin = pin;
    other_pin[10] = other_pin[10] == 'A' ? 'B' : 'A';
    const std::string cert = wintest::fixture_path("server-cert.pem");
    struct Case {
        const char *name;
        std::string verify, ca, pin;
        int result, code, ssl;  // ssl: the verify result of a refused server
        std::string line;
    } cases[] = {
        {"unset", "", "", "", 0, 0, 0, ""},
        {"right pin", "", "", pin, 0, 0, 0, ""},
        {"wrong pin", "", "", other_pin, SSL_TCP_ERR_CONNECT, SSL_DETAIL_HANDSHAKE, 18,
         "server public key matches no SEALWIRE_TLS_PIN"},
        {"chain, its certificate as the CA file", "chain", cert, "", 0, 0, 0, ""},
        {"chain, ROOT store without it", "chain", "", "", SSL_TCP_ERR_CONNECT, SSL_DETAIL_HANDSHAKE,
         18, "certificate verify failed: self-signed certificate"},
        {"host, no IP subjectAltName", "host", cert, "", SSL_TCP_ERR_CONNECT, SSL_DETAIL_HANDSHAKE,
         64, "certificate verify failed: IP address mismatch"},
        {"bad value", "chian", "", "", SSL_TCP_ERR_CONNECT, SSL_DETAIL_TLS_ALLOC, 0,
         "SEALWIRE_TLS_VERIFY='chian' is not one of none, chain, host"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = exchange_with(c.verify, c.ca, c.pin);
        EXPECT_EQ(c.result, o.result);
        if (c.result == 0) continue;
        EXPECT_EQ(c.code, o.code);
        EXPECT_EQ(c.ssl, o.ssl);
        EXPECT_EQ(0, o.sys);
        EXPECT_TRUE(wintest::has_message(o.lines, c.line)) << testing::PrintToString(o.lines);
    }
}

}  // namespace
