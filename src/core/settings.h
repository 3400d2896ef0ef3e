// The library's settings: one table (settings.cpp) of every name a host can
// set, by its process environment or by ssl_set_option, with the check of a
// value and the module that is built from it. The environment is read at
// every full start; a value given to ssl_set_option wins over it, lasts for
// the process and is applied at once when the library runs (at the next
// start otherwise).
#pragma once

#include <string>
#include <vector>

namespace sw {

enum class SettingState { unset, empty, value };

// What the modules build their state from: for each setting, what
// ssl_set_option gave it (a value, or unset), else the environment's value
// at the start. Handed to the checks and builders while the settings' lock
// is held; lives only as long as the call it is handed to.
class SettingValues {
public:
    // Unset, set but empty (only the environment can say so), or *value.
    SettingState get(const char *name, std::string *value) const;
    // True with *value when the setting has a value that is not empty.
    bool value(const char *name, std::string *out) const {
        return get(name, out) == SettingState::value;
    }
};

// The first full start, under ssl_init's lock: reads the environment and
// builds the log's output (before anything else logs) ...
void start_log_settings();
// ... then, once OpenSSL and the detail slots are ready, the key log and
// the TLS policy. From here on a value set is applied at once.
void start_other_settings();
// The last ssl_uninit: values set from here on wait for the next start.
void stop_settings();

// ssl_set_option's work, logging under function: 0, or -1 after one ERROR
// line and the detail error (20, 0, 0) with the refusal as its text.
int set_setting(const char *function, const char *name, const char *value);

// Forgets every value ssl_set_option gave, so that each test of a program
// that runs many starts from the environment alone.
void forget_given_settings();

}  // namespace sw
