// SSLKEYLOGFILE: when the variable names a file, every TLS context the
// library makes appends its connections' secrets to it in the NSS key log
// format, so that a capture can be decrypted (Wireshark's tls.keylog_file).
// Off unless the setting is set.
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "core/settings.h"

namespace sw {

// The check of a value ssl_set_option is given (the file opens), and the
// key log built from the values: the file opened (owner-only, appending),
// or none; a file of the environment that cannot be opened adds a line to
// *lines. Called by the settings, under their lock.
bool check_key_log_setting(const std::string &value, const SettingValues &now, std::string *why);
void key_log_apply_settings(const SettingValues &values, std::vector<std::string> *lines);

// Closes the file; contexts still alive write nothing from here on. Called
// by the last ssl_uninit.
void stop_key_log();

// Makes ctx's connections log their secrets while the file is open.
void key_log_attach(SSL_CTX *ctx);

}  // namespace sw
