// The settings read at a full start, from arbitrary values: the TLS
// settings of the exchange and the log's. Each start must take a value
// exactly when an independent reading of its form takes it, and a value it
// does not take must be named, quoted, in one ERROR line of the exchange.
// Input: fields separated by zero bytes, in this order:
//   SEALWIRE_TLS_VERIFY, SEALWIRE_TLS_PIN, the CA file's bytes,
//   SEALWIRE_TLS_MIN_VERSION, SEALWIRE_LOG, SEALWIRE_LOG_FILE's file name
// A field that is not there leaves its variable unset; an empty one sets it
// to nothing. The CA file and the log file are made in a folder of the
// target's own.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "fuzz_common.h"
#include "core/log.h"
#include "transport/tls_policy.h"

namespace {

std::string folder;

const char *const kFields[] = {"SEALWIRE_TLS_VERIFY", "SEALWIRE_TLS_PIN", "SEALWIRE_TLS_CA_FILE",
                               "SEALWIRE_TLS_MIN_VERSION", "SEALWIRE_LOG", "SEALWIRE_LOG_FILE"};
constexpr size_t kFieldCount = sizeof kFields / sizeof kFields[0];

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// One pin as its form says: "sha256//", 43 base64 digits whose last one
// leaves its two low bits 0 (canonical for 32 bytes), and one "=".
bool pin_form(const std::string &p) {
    if (p.size() != 52 || p.compare(0, 8, "sha256//") != 0 || p[51] != '=') return false;
    for (size_t i = 8; i < 51; ++i)
        if (base64_value(p[i]) < 0) return false;
    return (base64_value(p[50]) & 3) == 0;
}

std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        const size_t end = s.find(sep, at);
        out.push_back(s.substr(at, end == std::string::npos ? end : end - at));
        if (end == std::string::npos) return out;
        at = end + 1;
    }
}

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The error lines that name the variable, as NAME='value'.
size_t lines_naming(const sw::TlsPolicy &policy, const char *name, const std::string &value) {
    size_t n = 0;
    for (const std::string &e : policy.setting_errors)
        if (e.compare(0, std::string(name).size() + value.size() + 3,
                      std::string(name) + "='" + value + "'") == 0)
            ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char dir[] = "/tmp/fuzz-settings-XXXXXX";
    FUZZ_CHECK(mkdtemp(dir) != nullptr);
    folder = dir;
    std::atexit([] {
        unlink((folder + "/ca.pem").c_str());
        rmdir(folder.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 8192) return 0;
    std::vector<std::string> fields = split(std::string(reinterpret_cast<const char *>(data), size), '\0');
    if (size == 0) fields.clear();
    const std::string ca_path = folder + "/ca.pem";
    std::string log_path;
    for (size_t i = 0; i < kFieldCount; ++i) {
        if (i >= fields.size()) {
            unsetenv(kFields[i]);
            continue;
        }
        std::string value = fields[i];
        if (i == 2) {  // the CA file's bytes
            FILE *f = std::fopen(ca_path.c_str(), "wb");
            FUZZ_CHECK(f != nullptr);
            std::fwrite(value.data(), 1, value.size(), f);
            std::fclose(f);
            value = ca_path;
        } else if (i == 5 && !value.empty()) {  // a file name in the folder, never syslog
            for (char &c : value)
                if (c == '/') c = '_';
            log_path = folder + "/" + value;
            value = log_path;
        }
        setenv(kFields[i], value.c_str(), 1);
    }
    ssl_init();
    const std::shared_ptr<const sw::TlsPolicy> policy = sw::current_tls_policy();
    size_t expected_errors = 0;
    for (size_t i = 0; i < 4 && i < fields.size(); ++i) {
        const std::string &v = fields[i];
        bool taken = !v.empty();
        if (i == 0) taken = taken && (v == "none" || v == "chain" || v == "host");
        if (i == 1) {
            const std::vector<std::string> pins = split(v, ';');
            for (const std::string &p : pins) taken = taken && pin_form(p);
            if (taken) {
                FUZZ_CHECK(policy->pins.size() == pins.size());
                for (size_t k = 0; k < pins.size(); ++k) {
                    unsigned char text[45];
                    FUZZ_CHECK(EVP_EncodeBlock(text, policy->pins[k].data(), 32) == 44);
                    FUZZ_CHECK(pins[k].compare(8, 44, reinterpret_cast<char *>(text), 44) == 0);
                }
            }
        }
        if (i == 2) {
            // No independent PEM reader here: a file taken gives a store,
            // one refused none.
            taken = lines_naming(*policy, kFields[i], ca_path) == 0;
            FUZZ_CHECK(taken == (policy->trust != nullptr));
        }
        if (i == 3) taken = taken && (v == "1.2" || v == "1.3");
        const std::string shown = i == 2 ? ca_path : v;
        FUZZ_CHECK(lines_naming(*policy, kFields[i], shown) == (taken ? 0u : 1u));
        expected_errors += taken ? 0 : 1;
    }
    FUZZ_CHECK(policy->setting_errors.size() == expected_errors);
    if (fields.size() > 0 && fields[0] == "host") FUZZ_CHECK(policy->verify == sw::TlsVerify::Host);
    if (fields.size() <= 0) FUZZ_CHECK(policy->verify == sw::TlsVerify::None && policy->pins.empty());
    // The log: INFO lines unless the level is error or off, whatever case.
    const std::string level = fields.size() > 4 ? lower(fields[4]) : "";
    FUZZ_CHECK(sw::log_writes_info() == !(level == "error" || level == "off"));
    // A log file that could be made holds the start's line unless the level
    // drops INFO lines.
    if (!log_path.empty() && sw::log_writes_info()) {
        struct stat st;
        if (lstat(log_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) FUZZ_CHECK(st.st_size > 0);
    }
    ssl_uninit();
    if (!log_path.empty() && log_path != ca_path) unlink(log_path.c_str());
    return 0;
}
