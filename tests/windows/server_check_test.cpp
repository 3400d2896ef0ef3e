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

// Unset and set-but-empty both give "". std::getenv reads the C runtime's copy of the environment,
// which SetEnvironmentVariable does not update, so this suits the values the test driver passed at
// process start, not those the tests set themselves.
std::string env_text(const char *name) {
    const char *v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
}

// An empty value removes the variable, because SetEnvironmentVariableA deletes on a null value. So
// "" in the case tables means unset, and no case can express a variable that is set but empty.
void set_env(const char *name, const std::string &value) {
    SetEnvironmentVariableA(name, value.empty() ? nullptr : value.c_str());
}

// What one exchange gave. No case expects a result of 99, so an Outcome whose exchange never ran
// cannot pass for a success or an expected refusal.
struct Outcome {
    int result = 99, code = 0, ssl = 0, sys = 0;
    std::vector<std::string> lines;
};

// One start with exactly these settings, one TLS exchange, one stop.
Outcome exchange_with(const std::string &verify, const std::string &ca, const std::string &pin) {
    // All three are written on each call, the empty ones as removals, so nothing is left over from
    // the case before. This has to come before ssl_init, which starts the library with them.
    set_env("SEALWIRE_TLS_VERIFY", verify);
    set_env("SEALWIRE_TLS_CA_FILE", ca);
    set_env("SEALWIRE_TLS_PIN", pin);
    Outcome o;
    // Capturing begins before ssl_init and the lines are read after ssl_uninit, so messages of the
    // start and the stop are collected along with those of the exchange.
    wintest::DebugLogCapture log;
    ssl_init();
    std::string body = "checked";
    std::string room(64, '\0');
    ssl_msg req{1, reinterpret_cast<unsigned char *>(&body[0]), static_cast<int32_t>(body.size()), 0};
    // buf_len goes in as the room available, 64 bytes, and after a success holds the length of the
    // reply.
    ssl_msg rsp{0, reinterpret_cast<unsigned char *>(&room[0]), 64, 0};
    const std::string key = env_text("SEALWIRE_SERVER_KEY");
    o.result = ssl_tcp_send_msg("127.0.0.1", std::atoi(env_text("SEALWIRE_TLS_PORT").c_str()),
                                &req, &rsp, key.c_str(), true, 0, 10000);
    // Fetched straight after the exchange and before ssl_uninit, so that no other library call
    // comes between the failure and its details.
    ssl_get_detail_error(&o.code, &o.ssl, &o.sys);
    if (o.result == 0) {
        // The server is expected to send the body back: for "checked", buf_len should be 7 and the
        // first 7 bytes of room equal to it. The cut matters because the rest of room is still
        // zero bytes.
        EXPECT_EQ(body, room.substr(0, static_cast<size_t>(rsp.buf_len)));
    }
    ssl_uninit();
    for (const std::string &l : log.lines()) o.lines.push_back(wintest::log_message(l));
    return o;
}

class ServerCheck : public ::testing::Test {
protected:
    // A failed ASSERT here makes GoogleTest skip the test body, so the tests can rely on a port
    // and a pin being present. TearDown still runs.
    void SetUp() override {
        ASSERT_NE("", env_text("SEALWIRE_TLS_PORT")) << "run through run_windows_tests.py";
        ASSERT_NE("", env_text("SEALWIRE_SERVER_PIN"));
    }
    // Also runs when an ASSERT ended the test early, so the next test finds these three variables
    // unset.
    void TearDown() override {
        for (const char *v : {"SEALWIRE_TLS_VERIFY", "SEALWIRE_TLS_CA_FILE", "SEALWIRE_TLS_PIN"})
            set_env(v, "");
    }
};

// Each row runs a full start, exchange and stop through exchange_with, so the rows do not depend
// on their order.
TEST_F(ServerCheck, SettingsFromTheProcessBlockDecide) {
    const std::string pin = env_text("SEALWIRE_SERVER_PIN");
    std::string other_pin = pin;
    // Swaps one character for one that surely differs: an 'A' becomes 'B', anything else becomes
    // 'A'. The length and all other characters stay, so the pin is wrong only by its value. The
    // pin must have more than 10 characters.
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
        // For a row that expects success only the result is compared; its code, ssl and line
        // columns are placeholders.
        if (c.result == 0) continue;
        EXPECT_EQ(c.code, o.code);
        EXPECT_EQ(c.ssl, o.ssl);
        EXPECT_EQ(0, o.sys);
        EXPECT_TRUE(wintest::has_message(o.lines, c.line)) << testing::PrintToString(o.lines);
    }
}

// The settings of device fleets, set with SetEnvironmentVariableW as a host
// that works in wide strings would: the least version, the host's own
// certificate, and a pins file that is replaced between exchanges without
// a new start (MoveFileExW over the old one).
// The fixture paths are ASCII.
std::wstring wide(const std::string &s) { return std::wstring(s.begin(), s.end()); }

// Wide twin of set_env, with "" again meaning removal. The temporary string made by wide() lives
// until the end of the full expression, so its c_str() is valid during the call.
void set_env_w(const wchar_t *name, const std::string &value) {
    SetEnvironmentVariableW(name, value.empty() ? nullptr : wide(value).c_str());
}

// Writes path.new and renames it over path.
bool replace_file(const std::string &path, const std::string &text) {
    const std::wstring fresh = wide(path + ".new");
    // CREATE_ALWAYS empties a .new file left by an earlier run, so old text cannot trail behind a
    // shorter new one.
    HANDLE h = CreateFileW(fresh.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    // A write counts only if the call succeeds and all bytes went out; otherwise the rename is
    // skipped and path keeps its old text.
    const bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                    written == text.size();
    // The handle was opened with share mode 0, so it must be closed before the rename, which would
    // otherwise fail with a sharing violation.
    CloseHandle(h);
    return ok && MoveFileExW(fresh.c_str(), wide(path).c_str(), MOVEFILE_REPLACE_EXISTING);
}

// Unlike exchange_with, this neither starts nor stops the library: the caller must have called
// ssl_init. That lets several exchanges run under one start. The capture covers the exchange
// alone, so a message written during ssl_init would not be in lines.
Outcome exchange_now() {
    Outcome o;
    wintest::DebugLogCapture log;
    std::string body = "fleet";
    std::string room(64, '\0');
    ssl_msg req{1, reinterpret_cast<unsigned char *>(&body[0]), static_cast<int32_t>(body.size()), 0};
    ssl_msg rsp{0, reinterpret_cast<unsigned char *>(&room[0]), 64, 0};
    const std::string key = env_text("SEALWIRE_SERVER_KEY");
    o.result = ssl_tcp_send_msg("127.0.0.1", std::atoi(env_text("SEALWIRE_TLS_PORT").c_str()),
                                &req, &rsp, key.c_str(), true, 0, 10000);
    ssl_get_detail_error(&o.code, &o.ssl, &o.sys);
    for (const std::string &l : log.lines()) o.lines.push_back(wintest::log_message(l));
    return o;
}

// The variables cleared before each row. SEALWIRE_TLS_PIN is here although no row sets it, because
// the "no entry" row expects a message saying there is none. A variable used in a new row must be
// added, or it would carry over into the rows after it.
const wchar_t *const kFleetVars[] = {L"SEALWIRE_TLS_MIN_VERSION", L"SEALWIRE_TLS_PINS_FILE",
                                     L"SEALWIRE_TLS_CLIENT_CERT", L"SEALWIRE_TLS_CLIENT_KEY",
                                     L"SEALWIRE_TLS_PIN"};

// The rows each get a fresh start; the part after the loop keeps one start over two exchanges to
// show that the pins file is read again.
TEST_F(ServerCheck, FleetSettingsSetWithSetEnvironmentVariableW) {
    const std::string pin = env_text("SEALWIRE_SERVER_PIN");
    std::string other_pin = pin;
    other_pin[10] = other_pin[10] == 'A' ? 'B' : 'A';
    const std::string device = "127.0.0.1:" + env_text("SEALWIRE_TLS_PORT");
    const std::string pins = wintest::fixture_path("fleet.pins");
    // The way the library's messages quote the setting, shared by the expected lines below.
    const std::string in_file = "SEALWIRE_TLS_PINS_FILE='" + pins + "'";
    const std::string cert = wintest::fixture_path("server-cert.pem");
    const std::string key = wintest::fixture_path("server-key.pem");
    const std::string other_key = wintest::fixture_path("rsa\\priv2048.pem");  // another key
    ASSERT_TRUE(wintest::has_fixture("server-key.pem"));
    struct Case {
        const char *name;
        std::vector<std::pair<const wchar_t *, std::string>> settings;
        std::string file;  // the pins file's text before the exchange; "" leaves it
        int result, code, ssl;
        std::string line;
    } cases[] = {
        {"least version 1.3", {{L"SEALWIRE_TLS_MIN_VERSION", "1.3"}}, "", 0, 0, 0, ""},
        {"least version 1.1", {{L"SEALWIRE_TLS_MIN_VERSION", "1.1"}}, "", SSL_TCP_ERR_CONNECT,
         SSL_DETAIL_TLS_ALLOC, 0, "SEALWIRE_TLS_MIN_VERSION='1.1' is not one of 1.2, 1.3"},
        {"a client certificate the device does not ask for",
         {{L"SEALWIRE_TLS_CLIENT_CERT", cert}, {L"SEALWIRE_TLS_CLIENT_KEY", key}}, "", 0, 0, 0, ""},
        {"a client key of another certificate",
         {{L"SEALWIRE_TLS_CLIENT_CERT", cert}, {L"SEALWIRE_TLS_CLIENT_KEY", other_key}}, "",
         SSL_TCP_ERR_CONNECT, SSL_DETAIL_TLS_ALLOC, 0,
         "SEALWIRE_TLS_CLIENT_KEY='" + other_key + "' is not the key of SEALWIRE_TLS_CLIENT_CERT='" +
             cert + "'"},
        {"the device's entry", {{L"SEALWIRE_TLS_PINS_FILE", pins}},
         "# fleet\r\n" + device + " " + pin + "\r\n", 0, 0, 0, ""},
        {"a wrong pin in its entry", {{L"SEALWIRE_TLS_PINS_FILE", pins}},
         device + " " + other_pin + "\n", SSL_TCP_ERR_CONNECT, SSL_DETAIL_HANDSHAKE, 18,
         "server public key matches no pin of " + device + " in " + in_file},
        {"no entry", {{L"SEALWIRE_TLS_PINS_FILE", pins}}, "127.0.0.2 " + pin + "\n",
         SSL_TCP_ERR_CONNECT, SSL_DETAIL_HANDSHAKE, 0,
         "no pin for " + device + " in " + in_file + ", and no SEALWIRE_TLS_PIN"},
        {"a line that does not parse", {{L"SEALWIRE_TLS_PINS_FILE", pins}}, device + "\n",
         SSL_TCP_ERR_CONNECT, SSL_DETAIL_TLS_ALLOC, 0, in_file + " line 1: no pin after " + device},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clear first, then apply the row's own settings; the other way round would wipe them.
        for (const wchar_t *v : kFleetVars) set_env_w(v, "");
        for (const auto &kv : c.settings) set_env_w(kv.first, kv.second);
        if (!c.file.empty()) {
            // Written before ssl_init, so a failed ASSERT leaves the test with the library not
            // running.
            ASSERT_TRUE(replace_file(pins, c.file));
        }
        ssl_init();
        const Outcome o = exchange_now();
        ssl_uninit();
        EXPECT_EQ(c.result, o.result) << testing::PrintToString(o.lines);
        if (c.result == 0) continue;
        EXPECT_EQ(c.code, o.code);
        EXPECT_EQ(c.ssl, o.ssl);
        EXPECT_TRUE(wintest::has_message(o.lines, c.line)) << testing::PrintToString(o.lines);
    }
    // Replaced while the library runs: the next exchange reads it.
    set_env_w(L"SEALWIRE_TLS_PINS_FILE", pins);
    ASSERT_TRUE(replace_file(pins, device + " " + other_pin + "\n"));
    ssl_init();
    // The refusal comes first on purpose: it proves that the file is in use, so the success after
    // the replacement can only come from reading the new text.
    EXPECT_EQ(SSL_TCP_ERR_CONNECT, exchange_now().result);
    ASSERT_TRUE(replace_file(pins, "# now with its pin\n" + device + " " + pin + "\n"));
    EXPECT_EQ(0, exchange_now().result);
    ssl_uninit();
    for (const wchar_t *v : kFleetVars) set_env_w(v, "");
}

// One line as the callback received it. The texts are copied into strings, so they stay valid
// whatever becomes of the pointers after the callback returns.
struct Heard {
    int level, line;
    std::string function, message;
};

// user is the vector handed to ssl_set_log_callback. SEALWIRE_CALL keeps the calling convention
// the DLL expects. There is no lock, so lines must arrive one at a time and not while the vector
// is being read.
void SEALWIRE_CALL hear(void *user, int level, const char *function, int line,
                        const char *message) {
    static_cast<std::vector<Heard> *>(user)->push_back({level, line, function, message});
}

// Gives the text for the latest failure, so call it before another library call can replace it.
// Fetching the numbers with ssl_get_detail_error first, as exchange_now does, leaves the text
// available.
std::string detail_text() {
    char text[512];
    EXPECT_GE(ssl_get_detail_text(text, sizeof text), 0);
    return text;
}

// The exports a host uses instead of its environment and the debugger
// channel, in the DLL: a pin given after ssl_init decides the next
// exchange, the lines go to the callback (with their fields) and nowhere
// else, and the detail text names the device. Last in this file: a value
// given lasts for the process.
TEST_F(ServerCheck, PinSetWithTheExportAndLinesHeardByTheCallback) {
    const std::string pin = env_text("SEALWIRE_SERVER_PIN");
    std::string other_pin = pin;
    other_pin[10] = other_pin[10] == 'A' ? 'B' : 'A';
    const std::string device = "127.0.0.1:" + env_text("SEALWIRE_TLS_PORT");
    ssl_init();
    std::vector<Heard> heard;
    // Registered before the wrong pin is given, so the refusal's lines reach heard. The vector has
    // to outlive the registration, which is ended below before it goes out of scope.
    ASSERT_EQ(0, ssl_set_log_callback(hear, &heard));
    ASSERT_EQ(0, ssl_set_option("SEALWIRE_TLS_PIN", other_pin.c_str()));
    const Outcome refused = exchange_now();
    EXPECT_EQ(SSL_TCP_ERR_CONNECT, refused.result);
    EXPECT_EQ(SSL_DETAIL_HANDSHAKE, refused.code);
    EXPECT_EQ("TLS handshake with " + device + ": server public key matches no SEALWIRE_TLS_PIN",
              detail_text());
    // exchange_now still listens on the debugger channel; an empty list shows that the lines no
    // longer go there.
    EXPECT_TRUE(refused.lines.empty()) << "the callback takes the lines: "
                                       << testing::PrintToString(refused.lines);
    // Other lines may be heard too, so one full match is enough. The source line is only required
    // to be positive, which keeps the test valid when the library's code moves.
    bool told = false;
    for (const Heard &h : heard)
        if (h.level == SSL_LOG_ERROR && h.function == "ssl_tcp_client::tcp_connect" && h.line > 0 &&
            h.message == "server public key matches no SEALWIRE_TLS_PIN")
            told = true;
    EXPECT_TRUE(told);

    // The second value replaces the first without a new start, and the same exchange now succeeds.
    ASSERT_EQ(0, ssl_set_option("SEALWIRE_TLS_PIN", pin.c_str()));
    EXPECT_EQ(0, exchange_now().result);
    // A bad value is refused by the call itself with -1, whereas the same kind of mistake in the
    // environment shows up as a failed exchange.
    EXPECT_EQ(-1, ssl_set_option("SEALWIRE_TLS_VERIFY", "hots"));
    EXPECT_EQ("SEALWIRE_TLS_VERIFY='hots' is not one of none, chain, host", detail_text());
    EXPECT_EQ(0, ssl_set_log_callback(nullptr, nullptr));
    EXPECT_EQ(0, ssl_set_option("SEALWIRE_TLS_PIN", nullptr));
    ssl_uninit();
}

}  // namespace
