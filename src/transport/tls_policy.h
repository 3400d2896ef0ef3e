// How the exchange runs its TLS and authenticates its server:
// SEALWIRE_TLS_VERIFY, SEALWIRE_TLS_CA_FILE, SEALWIRE_TLS_PIN,
// SEALWIRE_TLS_MIN_VERSION and SEALWIRE_TLS_GROUPS among others, built from
// the settings (core/settings.cpp) at the start and whenever one of them is
// set. Unset, the server is not authenticated (the exchange's behaviour
// before these settings existed); a CA file alone checks the chain.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/ossl_handle.h"
#include "core/settings.h"
#include "transport/pins_file.h"

namespace sw {

enum class TlsVerify { None, Chain, Host };

constexpr long long kDefaultMinRate = 1024;

// The values of SEALWIRE_MIN_RATE (bytes a second, 0 for none) and
// SEALWIRE_EXCHANGE_DEADLINE (milliseconds, 0 for none): decimal digits
// within an int. False for anything else.
bool parse_min_rate(const std::string &text, long long *out);
bool parse_exchange_deadline(const std::string &text, int *out);

struct TlsPolicy {
    // One message per setting that was not understood; while there is one,
    // every exchange fails instead of running with less authentication.
    std::vector<std::string> setting_errors;
    TlsVerify verify = TlsVerify::None;
    bool verify_set = false;  // SEALWIRE_TLS_VERIFY was given, "none" too
    // The CA file's certificates, trusted instead of the system store; null
    // without a CA file.
    OsslPtr<X509_STORE, X509_STORE_free> trust;
    // SHA-256 digests of accepted SubjectPublicKeyInfo; empty: no pinning.
    std::vector<PinDigest> pins;
    // SEALWIRE_TLS_PINS_FILE: pins per device, which replace `pins` for the
    // devices it names; null when unset.
    std::unique_ptr<PinsFile> pins_file;
    // The least protocol version offered (TLS1_2_VERSION, TLS1_3_VERSION);
    // 0: OpenSSL's own default.
    int min_version = 0;
    // The certificate the exchange presents to a server that asks for one,
    // the certificates sent after it, and its key; null: none.
    OsslPtr<X509, X509_free> client_cert;
    std::vector<OsslPtr<X509, X509_free>> client_chain;
    PkeyPtr client_key;
    // SEALWIRE_CHECK_REPLY_DIGEST=1: a reply whose digest is not its body's
    // MD5 is told in an INFO line (an MD5 of every reply: off by default).
    bool check_reply_digest = false;
    // SEALWIRE_TLS_GROUPS in OpenSSL's list syntax, set on every TLS context
    // the library makes; empty: OpenSSL's and the system's defaults.
    std::string groups;
    // Why SEALWIRE_TLS_GROUPS was refused (also in setting_errors); while
    // set, ssl_create makes no context either.
    std::string groups_error;
    // SEALWIRE_MIN_RATE: the least average rate, in bytes a second, of a
    // request being sent and of a reply's body after its head, over windows
    // of the exchange's time-out; 0: none.
    long long min_rate = kDefaultMinRate;
    // SEALWIRE_EXCHANGE_DEADLINE: milliseconds for a whole exchange, connect
    // to last byte; 0: none.
    int exchange_deadline_ms = 0;
    // There was no memory to read the settings: refuse like a bad setting.
    bool unread = false;
    // Which policy of the process this is (0: none loaded); the shared
    // client context is made again for a newer one.
    uint64_t generation = 0;

};

// The pins one exchange's server must match, held for the exchange.
struct ServerPins {
    std::shared_ptr<const PinsTable> table;  // the pins file's, when *pins is its entry
    const std::vector<PinDigest> *pins = nullptr;  // null: no pin to match
    std::string mismatch;                         // the refusal, for an entry of the file
};

// Builds the policy that exchanges starting from now on use from the
// values; those running keep theirs. Called by the settings, under their
// lock, at the start and when one of the policy's settings is set.
void load_tls_policy(const SettingValues &values);

// The checks of a value ssl_set_option is given, one per setting of the
// policy, with the other settings as they are: files are read here. False
// with the refusal's words ("NAME='value' is not ...").
using SettingCheck = bool(const std::string &value, const SettingValues &now, std::string *why);
SettingCheck check_tls_verify_setting, check_tls_ca_file_setting, check_tls_pin_setting,
    check_tls_pins_file_setting, check_tls_client_cert_setting, check_tls_client_key_setting,
    check_tls_min_version_setting, check_reply_digest_setting, check_tls_groups_setting,
    check_min_rate_setting, check_exchange_deadline_setting;

// The policy of the running library (no authentication before ssl_init).
// Usually a reference the calling thread keeps for itself, which holds until
// the thread's next call: an exchange takes it once and hands it on.
std::shared_ptr<const TlsPolicy> current_tls_policy();

// 0 when every setting was understood; else -1 after one ERROR line per bad
// setting, naming the variable and its value, with the detail error
// (20, 0, 0): no TLS context of the exchange can be made under them.
int check_settings(const TlsPolicy &policy);

// Whether OpenSSL takes groups as a key-exchange group list (e.g.
// "X25519:P-256"); what it takes differs by series (3.5 knows
// X25519MLKEM768, 3.0 does not). The check of SEALWIRE_TLS_GROUPS and of
// the same option given through ssl_set_option.
bool tls_groups_understood(const std::string &groups);

// Applies the policy's groups to a context the library makes; 0, or -1
// after an ERROR line under function with detail error (20, 0, 0) when
// SEALWIRE_TLS_GROUPS was refused.
int apply_tls_groups(const TlsPolicy &policy, SSL_CTX *ctx, const char *function);

// Sets up the new client context of the exchanges, made without roots, as
// the policy says: its least version, the host's certificate, and roots only when a check of the
// chain needs them (the CA file, else the system store, which is dear to
// read). False when that could not be done (no memory).
bool set_up_exchange_ctx(const TlsPolicy &policy, SSL_CTX *ctx);

// Picks the pins of the device at ip and port, before any socket: its entry
// in the pins file (read again if it changed), else SEALWIRE_TLS_PIN. 0, or
// -1 after an ERROR line with the detail error: the pins file cannot be used
// (20, 0, 0; plain exchanges too), or a TLS device has no entry and no
// SEALWIRE_TLS_PIN is set (54, 0, 0).
int choose_pins(const TlsPolicy &policy, const char *ip, int port, bool tls, ServerPins *out);

// Whether the server of a handshake is to be checked at all.
inline bool checks_server(const TlsPolicy &policy, const ServerPins &pins) {
    return policy.verify != TlsVerify::None || pins.pins != nullptr;
}

// Says once per process, in an INFO line under fn, that a TLS exchange ran
// without authenticating its server and which settings would make it do so;
// not when SEALWIRE_TLS_VERIFY=none says so on purpose.
void note_unauthenticated_server(const TlsPolicy &policy, const char *fn);

// Checks the server of a finished handshake, before anything is sent on it.
// 0 when it passes; -1 with an ERROR line saying why and the detail error
// (54, the OpenSSL verify result, 0).
int check_server(const TlsPolicy &policy, const ServerPins &pins, SSL *ssl);

}  // namespace sw
