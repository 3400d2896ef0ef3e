// The table of settings and ssl_set_option. Like lifecycle.cpp, this file
// reaches up to the modules it builds (the key log in tls/, the TLS policy
// in transport/): the one place that knows every setting.
#include "core/settings.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/boundary_guard.h"
#include "core/detail_error.h"
#include "core/lifecycle.h"
#include "core/log.h"
#include "core/no_destructor.h"
#include "sealwire.h"
#include "tls/key_log.h"
#include "transport/tls_policy.h"
#include "zrt/zrt.h"

namespace sw {
namespace {

// What a setting's value builds when it changes.
enum class Builds { log, key_log, tls_policy };

struct SettingRow {
    const char *name;
    Builds builds;
    // The check of a value given to ssl_set_option, with the other settings
    // as they are: false with the refusal's words, which name the setting
    // (and quote the value unless it is a secret).
    bool (*check)(const std::string &value, const SettingValues &now, std::string *why);
};

// Every setting. A new one is a row here, a read of values.get(name) in the
// builder of its module, and its place in the README and sealwire(3).
const SettingRow kSettings[] = {
    {"SEALWIRE_LOG", Builds::log, check_log_level_setting},
    {"SEALWIRE_LOG_FILE", Builds::log, check_log_file_setting},
    {"SEALWIRE_TLS_VERIFY", Builds::tls_policy, check_tls_verify_setting},
    {"SEALWIRE_TLS_CA_FILE", Builds::tls_policy, check_tls_ca_file_setting},
    {"SEALWIRE_TLS_PIN", Builds::tls_policy, check_tls_pin_setting},
    {"SEALWIRE_TLS_PINS_FILE", Builds::tls_policy, check_tls_pins_file_setting},
    {"SEALWIRE_TLS_CLIENT_CERT", Builds::tls_policy, check_tls_client_cert_setting},
    {"SEALWIRE_TLS_CLIENT_KEY", Builds::tls_policy, check_tls_client_key_setting},
    {"SEALWIRE_TLS_MIN_VERSION", Builds::tls_policy, check_tls_min_version_setting},
    {"SEALWIRE_CHECK_REPLY_DIGEST", Builds::tls_policy, check_reply_digest_setting},
    {"SSLKEYLOGFILE", Builds::key_log, check_key_log_setting},
};
constexpr int kSettingCount = static_cast<int>(sizeof kSettings / sizeof kSettings[0]);

struct StoredSetting {
    SettingState env = SettingState::unset;  // at the last start
    std::string env_value;
    bool given = false;  // ssl_set_option set it, to given_value or (given_set false) unset
    bool given_set = false;
    std::string given_value;
};

// Guarded by mutex; never destroyed, as a setter may run at exit.
struct Store {
    std::mutex mutex;
    StoredSetting settings[kSettingCount];
    bool started = false;  // values set are applied at once
};

Store &store() {
    static NoDestructor<Store> s;
    return *s;
}

int row_of(const char *name) {
    for (int i = 0; i < kSettingCount; ++i)
        if (std::strcmp(kSettings[i].name, name) == 0) return i;
    return -1;
}

// Under the lock: the modules that the setting builds.
void build(Builds what, std::vector<std::string> *lines) {
    const SettingValues values;
    switch (what) {
    case Builds::log: log_apply_settings(values, lines); break;
    case Builds::key_log:
        key_log_apply_settings(values, lines);
        load_tls_policy(values);  // the exchange's context attaches the key log when made
        break;
    case Builds::tls_policy: load_tls_policy(values); break;
    }
}

void log_lines(const char *function, const std::vector<std::string> &lines) {
    for (const std::string &line : lines) SW_LOG_ERROR(function, "%s", line.c_str());
}

}  // namespace

SettingState SettingValues::get(const char *name, std::string *value) const {
    const int i = row_of(name);
    if (i < 0) {  // not in the table: only the environment has it
        if (ZRT_GetEnv(name, value)) return SettingState::value;
        return ZRT_IsEnvSet(name) ? SettingState::empty : SettingState::unset;
    }
    const StoredSetting &s = store().settings[i];
    if (s.given) {
        if (!s.given_set) return SettingState::unset;
        *value = s.given_value;
        return SettingState::value;
    }
    if (s.env == SettingState::value) *value = s.env_value;
    return s.env;
}

void start_log_settings() {
    std::vector<std::string> lines;
    {
        Store &s = store();
        std::lock_guard<std::mutex> guard(s.mutex);
        for (int i = 0; i < kSettingCount; ++i) {
            StoredSetting &stored = s.settings[i];
            stored.env_value.clear();
            if (ZRT_GetEnv(kSettings[i].name, &stored.env_value)) stored.env = SettingState::value;
            else stored.env = ZRT_IsEnvSet(kSettings[i].name) ? SettingState::empty : SettingState::unset;
        }
        build(Builds::log, &lines);
    }
    log_lines("ssl_init", lines);
}

void start_other_settings() {
    std::vector<std::string> lines;
    {
        Store &s = store();
        std::lock_guard<std::mutex> guard(s.mutex);
        s.started = true;
        key_log_apply_settings(SettingValues(), &lines);
        build(Builds::tls_policy, &lines);
    }
    log_lines("ssl_init", lines);
}

void stop_settings() {
    Store &s = store();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.started = false;
}

void forget_given_settings() {
    Store &s = store();
    std::lock_guard<std::mutex> guard(s.mutex);
    for (StoredSetting &stored : s.settings) stored.given = false;
}

int set_setting(const char *function, const char *name, const char *value) {
    std::string why;
    std::vector<std::string> lines;
    {
        Store &s = store();
        std::lock_guard<std::mutex> guard(s.mutex);
        const int i = row_of(name);
        if (i < 0)
            why = std::string("no setting is named '") + name + "'";
        else if (value != nullptr && value[0] == '\0')
            why = std::string(name) + "='' is empty (NULL unsets a setting)";
        else if (value != nullptr && !kSettings[i].check(value, SettingValues(), &why) &&
                 why.empty())
            why = std::string(name) + "='" + value + "' is not understood";
        if (why.empty()) {
            StoredSetting &stored = s.settings[i];
            stored.given = true;
            stored.given_set = value != nullptr;
            stored.given_value = value != nullptr ? value : "";
            if (s.started) build(kSettings[i].builds, &lines);
        }
    }
    // Logged with the lock released: a log callback may set options.
    log_lines(function, lines);
    if (!why.empty()) {
        SW_LOG_ERROR(function, "%s; the setting keeps its value", why.c_str());
        set_detail_failure(SSL_DETAIL_TLS_ALLOC, 0, 0, "%s", why.c_str());
        if (!setup_done()) set_detail_text("%s", why.c_str());
        return -1;
    }
    SW_LOG_INFO(function, "%s %s", name, value != nullptr ? "set" : "unset (its default)");
    return 0;
}

}  // namespace sw

extern "C" SEALWIRE_API int SEALWIRE_CALL ssl_set_option(const char *name, const char *value) try {
    if (name == nullptr) return sw::refuse(__func__, -1);
    return sw::set_setting(__func__, name, value);
} catch (...) {
    return sw::failed_at_boundary(__func__, -1);
}
