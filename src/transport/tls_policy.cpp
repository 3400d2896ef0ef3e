#include "transport/tls_policy.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "core/detail_error.h"
#include "core/log.h"
#include "core/no_destructor.h"
#include "crypto/algorithms.h"
#include "tls/client_trust.h"
#include "transport/exchange_log_names.h"
#include "sealwire.h"
#include "zrt/zrt.h"

namespace sw {
namespace {

using Digest = PinDigest;

// policy and generation are written under mutex; generation counts the
// policies loaded, so that a thread can tell that the one it holds is still
// current without the mutex. The two fixed policies need no allocation when
// they are handed out.
struct Current {
    std::mutex mutex;
    std::shared_ptr<const TlsPolicy> policy;
    std::atomic<uint64_t> generation{1};
    TlsPolicy no_checks;
    TlsPolicy unread;
    Current() { unread.unread = true; }
};

// The policy one thread took last and the generation it belongs to (0: none
// yet). Exchanges run on many threads at once: a shared_ptr copy each would
// make all of them write one reference count, after taking one mutex.
struct ThreadPolicy {
    uint64_t generation = 0;
    std::shared_ptr<const TlsPolicy> policy;
};

void free_thread_policy(void *p) { delete static_cast<ThreadPolicy *>(p); }

// The thread slot lives as long as the library is loaded; unloading frees
// the unloading thread's reference, a thread's end its own.
class ThreadPolicySlot {
public:
    ThreadPolicySlot() : slot_(ZRT_ThreadTls_CreateOwned(free_thread_policy)) {}
    ~ThreadPolicySlot() {
        if (slot_ == ZRT_TLS_INVALID) return;
        free_thread_policy(ZRT_ThreadTls_GetValue(slot_));
        ZRT_ThreadTls_SetValue(slot_, nullptr);
        ZRT_ThreadTls_Destroy(slot_);
    }
    ThreadPolicySlot(const ThreadPolicySlot &) = delete;
    ThreadPolicySlot &operator=(const ThreadPolicySlot &) = delete;

    // The calling thread's, made at its first use; null when it cannot be.
    ThreadPolicy *mine() {
        if (slot_ == ZRT_TLS_INVALID) return nullptr;
        auto *p = static_cast<ThreadPolicy *>(ZRT_ThreadTls_GetValue(slot_));
        if (p != nullptr) return p;
        p = new (std::nothrow) ThreadPolicy;
        if (p != nullptr && ZRT_ThreadTls_SetValue(slot_, p) != 0) {
            delete p;
            p = nullptr;
        }
        return p;
    }

private:
    const uint32_t slot_;
};

ThreadPolicySlot &thread_policy_slot() {
    static ThreadPolicySlot slot;
    return slot;
}

// A reference to a policy that lives as long as the process.
std::shared_ptr<const TlsPolicy> unowned(const TlsPolicy &p) {
    return std::shared_ptr<const TlsPolicy>(std::shared_ptr<const TlsPolicy>(), &p);
}

Current &current() {
    // Built in static room, so that nothing here can fail for memory, and
    // never destroyed: exchanges may still run on other threads at exit.
    static NoDestructor<Current> c;
    return *c;
}

std::string quoted(const char *name, const std::string &value) {
    return std::string(name) + "='" + value + "'";
}

// The words of a refusal after "NAME='value'", for the environment's values
// and ssl_set_option's alike.
constexpr char kNotVerify[] = " is not one of none, chain, host";
constexpr char kNotCaFile[] = " is not a readable PEM file of certificates";
constexpr char kNotPins[] = " is not a list of sha256//<base64 of 32 bytes> separated by ';'";
constexpr char kNotMinVersion[] = " is not one of 1.2, 1.3";
constexpr char kNotCertFile[] = " is not a readable PEM file of certificates";
constexpr char kNotKeyFile[] = " is not a readable unencrypted PEM private key";
constexpr char kNotDigestSwitch[] = " is not one of 0, 1";
constexpr char kNotMinRate[] = " is not a number of bytes a second (0 for none)";
constexpr char kNotDeadline[] = " is not a number of milliseconds (0 for none)";
constexpr char kNotGroups[] = " is not a list of key-exchange groups this OpenSSL knows";
constexpr char kCert[] = "SEALWIRE_TLS_CLIENT_CERT", kKey[] = "SEALWIRE_TLS_CLIENT_KEY";

bool read_verify(const std::string &value, TlsVerify *out) {
    if (value == "none") *out = TlsVerify::None;
    else if (value == "chain") *out = TlsVerify::Chain;
    else if (value == "host") *out = TlsVerify::Host;
    else return false;
    return true;
}

bool read_min_version(const std::string &value, int *out) {
    if (value == "1.2") *out = TLS1_2_VERSION;
    else if (value == "1.3") *out = TLS1_3_VERSION;
    else return false;
    return true;
}

// The largest certificate, key or CA file a setting may name.
constexpr size_t kMaxSettingFileBytes = 16u << 20;

// The contents of a file a setting names, read as ZRT_ReadFile reads (no
// wait on a FIFO, a regular file only), in a memory BIO for OpenSSL: the
// file is opened once, never again by name. Null when it cannot be read.
BioPtr setting_file_bio(const std::string &path) {
    std::string text;
    ZRT_FileStamp stamp;
    if (ZRT_ReadFile(path.c_str(), kMaxSettingFileBytes, &text, &stamp) != ZRT_ReadResult::Read)
        return nullptr;
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (bio == nullptr) return nullptr;
    if (!text.empty() && BIO_write(bio.get(), text.data(), static_cast<int>(text.size())) !=
                             static_cast<int>(text.size()))
        return nullptr;
    return bio;
}

// A store holding the file's certificates (and CRLs); null when it holds
// no certificate.
OsslPtr<X509_STORE, X509_STORE_free> read_ca_file(const std::string &path) {
    BioPtr in = setting_file_bio(path);
    if (in == nullptr) return nullptr;
    ERR_set_mark();
    STACK_OF(X509_INFO) *infos = PEM_X509_INFO_read_bio(in.get(), nullptr, nullptr, nullptr);
    ERR_pop_to_mark();
    if (infos == nullptr) return nullptr;
    OsslPtr<X509_STORE, X509_STORE_free> store(X509_STORE_new());
    bool has_cert = false, ok = store != nullptr;
    for (int i = 0; ok && i < sk_X509_INFO_num(infos); ++i) {
        const X509_INFO *info = sk_X509_INFO_value(infos, i);
        if (info->x509 != nullptr) {
            ok = X509_STORE_add_cert(store.get(), info->x509) == 1;
            has_cert = true;
        }
        if (ok && info->crl != nullptr) ok = X509_STORE_add_crl(store.get(), info->crl) == 1;
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    if (!ok || !has_cert) store.reset();
    return store;
}

// The value of a setting that is set. One that is set but empty (a
// variable that expanded to nothing) is not understood, never taken for
// unset: it would silently drop a check the host asked for.
bool tls_setting(const SettingValues &values, const char *name, std::string *value,
                 TlsPolicy *policy) {
    const SettingState state = values.get(name, value);
    if (state == SettingState::empty)
        policy->setting_errors.push_back(quoted(name, "") + " is set but empty");
    return state == SettingState::value;
}

// Reading a PEM file ends with an entry for the text after the last object:
// nothing of the reading stays on the queue.
class QueueMark {
public:
    QueueMark() { ERR_set_mark(); }
    ~QueueMark() { ERR_pop_to_mark(); }
    QueueMark(const QueueMark &) = delete;
    QueueMark &operator=(const QueueMark &) = delete;
};

// A library has no console to ask: an encrypted key does not load.
int no_passphrase(char *, int, int, void *) { return -1; }

// The certificates of a PEM file, in their order; false when it cannot be
// read or holds none.
bool read_cert_chain(const std::string &path, TlsPolicy *policy) {
    QueueMark mark;
    BioPtr in = setting_file_bio(path);
    if (in == nullptr) return false;
    policy->client_cert.reset(PEM_read_bio_X509(in.get(), nullptr, no_passphrase, nullptr));
    if (policy->client_cert == nullptr) return false;
    while (X509 *next = PEM_read_bio_X509(in.get(), nullptr, no_passphrase, nullptr))
        policy->client_chain.emplace_back(next);
    return true;
}

EVP_PKEY *read_private_key(const std::string &path) {
    QueueMark mark;
    BioPtr in = setting_file_bio(path);
    return in == nullptr ? nullptr
                         : PEM_read_bio_PrivateKey(in.get(), nullptr, no_passphrase, nullptr);
}

// Both files or neither; each must read, and the key must be the
// certificate's.
void read_client_identity(const SettingValues &values, TlsPolicy *policy) {
    std::string cert, key;
    std::vector<std::string> &errors = policy->setting_errors;
    const size_t said = errors.size();
    const bool has_cert = tls_setting(values, kCert, &cert, policy);
    const bool has_key = tls_setting(values, kKey, &key, policy);
    if (errors.size() != said) return;  // one of them is set but empty
    if (has_cert != has_key) {
        errors.push_back(has_cert ? quoted(kCert, cert) + " is set without " + kKey
                                  : quoted(kKey, key) + " is set without " + kCert);
        return;
    }
    if (!has_cert) return;
    const bool cert_read = read_cert_chain(cert, policy);
    if (!cert_read) errors.push_back(quoted(kCert, cert) + kNotCertFile);
    policy->client_key.reset(read_private_key(key));
    if (policy->client_key == nullptr) {
        errors.push_back(quoted(kKey, key) + kNotKeyFile);
        return;
    }
    QueueMark mark;
    if (cert_read && X509_check_private_key(policy->client_cert.get(), policy->client_key.get()) != 1)
        errors.push_back(quoted(kKey, key) + " is not the key of " + quoted(kCert, cert));
}

bool read_digest_switch(const std::string &value, bool *out) {
    if (value != "0" && value != "1") return false;
    *out = value == "1";
    return true;
}

std::shared_ptr<TlsPolicy> read_settings(const SettingValues &values) {
    auto policy = std::make_shared<TlsPolicy>();
    std::vector<std::string> &errors = policy->setting_errors;
    std::string value;
    bool verify_set = false;
    if (tls_setting(values, "SEALWIRE_TLS_VERIFY", &value, policy.get())) {
        verify_set = true;
        policy->verify_set = true;
        if (!read_verify(value, &policy->verify))
            errors.push_back(quoted("SEALWIRE_TLS_VERIFY", value) + kNotVerify);
    }
    if (tls_setting(values, "SEALWIRE_TLS_CA_FILE", &value, policy.get())) {
        policy->trust = read_ca_file(value);
        if (policy->trust == nullptr)
            errors.push_back(quoted("SEALWIRE_TLS_CA_FILE", value) + kNotCaFile);
        // A CA to trust is a CA to check against: none is said explicitly.
        if (!verify_set) policy->verify = TlsVerify::Chain;
    }
    if (tls_setting(values, "SEALWIRE_TLS_PIN", &value, policy.get()) &&
        !read_pins(value, &policy->pins))
        errors.push_back(quoted("SEALWIRE_TLS_PIN", value) + kNotPins);
    if (tls_setting(values, "SEALWIRE_TLS_MIN_VERSION", &value, policy.get()) &&
        !read_min_version(value, &policy->min_version))
        errors.push_back(quoted("SEALWIRE_TLS_MIN_VERSION", value) + kNotMinVersion);
    read_client_identity(values, policy.get());
    if (tls_setting(values, "SEALWIRE_TLS_PINS_FILE", &value, policy.get()))
        policy->pins_file.reset(new PinsFile(value));
    const size_t said = errors.size();
    if (tls_setting(values, "SEALWIRE_TLS_GROUPS", &value, policy.get())) {
        if (tls_groups_understood(value)) {
            policy->groups = value;
        } else {
            policy->groups_error = quoted("SEALWIRE_TLS_GROUPS", value) + kNotGroups;
            errors.push_back(policy->groups_error);
        }
    } else if (errors.size() != said) {
        policy->groups_error = errors.back();  // set but empty
    }
    if (tls_setting(values, "SEALWIRE_CHECK_REPLY_DIGEST", &value, policy.get()) &&
        !read_digest_switch(value, &policy->check_reply_digest))
        errors.push_back(quoted("SEALWIRE_CHECK_REPLY_DIGEST", value) + kNotDigestSwitch);
    if (tls_setting(values, "SEALWIRE_MIN_RATE", &value, policy.get()) &&
        !parse_min_rate(value, &policy->min_rate))
        errors.push_back(quoted("SEALWIRE_MIN_RATE", value) + kNotMinRate);
    if (tls_setting(values, "SEALWIRE_EXCHANGE_DEADLINE", &value, policy.get()) &&
        !parse_exchange_deadline(value, &policy->exchange_deadline_ms))
        errors.push_back(quoted("SEALWIRE_EXCHANGE_DEADLINE", value) + kNotDeadline);
    return policy;
}

bool spki_sha256(X509 *cert, Digest *out) {
    unsigned char *der_bytes = nullptr;
    const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der_bytes);
    if (len <= 0) return false;
    const OsslBytesPtr der(der_bytes);
    const EVP_MD *sha256 = digest_sha256();  // fetched once, not at every exchange
    return sha256 != nullptr && EVP_Digest(der.get(), static_cast<size_t>(len), out->data(),
                                           nullptr, sha256, nullptr) == 1;
}

int refuse(const char *why, long verify_result) {
    SW_LOG_ERROR(kExchangeConnectLogName, "%s", why);
    set_detail_failure(SSL_DETAIL_HANDSHAKE, static_cast<int>(verify_result), 0, "%s", why);
    return -1;
}

}  // namespace

namespace {

// Decimal digits only, at most INT_MAX: no sign, space or unit.
bool parse_count(const std::string &text, long long *out) {
    if (text.empty() || text.size() > 10) return false;
    long long v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v > 2147483647LL) return false;
    *out = v;
    return true;
}

}  // namespace

bool parse_min_rate(const std::string &text, long long *out) { return parse_count(text, out); }

bool parse_exchange_deadline(const std::string &text, int *out) {
    long long v = 0;
    if (!parse_count(text, &v)) return false;
    *out = static_cast<int>(v);
    return true;
}

void load_tls_policy(const SettingValues &values) {
    Current &c = current();
    std::shared_ptr<TlsPolicy> made;
    try {
        made = read_settings(values);
    } catch (const std::bad_alloc &) {
        // Without memory for the settings nothing can be promised.
    }
    std::shared_ptr<const TlsPolicy> policy = made;
    if (made == nullptr) policy = unowned(c.unread);
    {
        std::lock_guard<std::mutex> guard(c.mutex);
        const uint64_t generation = c.generation.load(std::memory_order_relaxed) + 1;
        if (made != nullptr) made->generation = generation;
        c.policy.swap(policy);
        c.generation.store(generation, std::memory_order_release);
    }
}

// The checks: each reads its value as the policy would, alone.
bool check_tls_verify_setting(const std::string &value, const SettingValues &, std::string *why) {
    TlsVerify verify;
    if (read_verify(value, &verify)) return true;
    *why = quoted("SEALWIRE_TLS_VERIFY", value) + kNotVerify;
    return false;
}

bool check_tls_ca_file_setting(const std::string &value, const SettingValues &, std::string *why) {
    if (read_ca_file(value) != nullptr) return true;
    *why = quoted("SEALWIRE_TLS_CA_FILE", value) + kNotCaFile;
    return false;
}

bool check_tls_pin_setting(const std::string &value, const SettingValues &, std::string *why) {
    std::vector<PinDigest> pins;
    if (read_pins(value, &pins)) return true;
    *why = quoted("SEALWIRE_TLS_PIN", value) + kNotPins;
    return false;
}

bool check_tls_pins_file_setting(const std::string &value, const SettingValues &,
                                 std::string *why) {
    PinsFile file(value);
    const PinsFile::Contents first = file.current();
    if (first.table != nullptr) return true;
    *why = first.error;
    return false;
}

// The certificate alone: its key is set after it, and checked against it then.
bool check_tls_client_cert_setting(const std::string &value, const SettingValues &,
                                   std::string *why) {
    TlsPolicy read;
    if (read_cert_chain(value, &read)) return true;
    *why = quoted(kCert, value) + kNotCertFile;
    return false;
}

bool check_tls_client_key_setting(const std::string &value, const SettingValues &now,
                                  std::string *why) {
    const PkeyPtr key(read_private_key(value));
    if (key == nullptr) {
        *why = quoted(kKey, value) + kNotKeyFile;
        return false;
    }
    std::string cert;
    TlsPolicy read;
    if (!now.value(kCert, &cert) || !read_cert_chain(cert, &read)) return true;
    QueueMark mark;
    if (X509_check_private_key(read.client_cert.get(), key.get()) == 1) return true;
    *why = quoted(kKey, value) + " is not the key of " + quoted(kCert, cert);
    return false;
}

bool check_tls_min_version_setting(const std::string &value, const SettingValues &,
                                   std::string *why) {
    int version;
    if (read_min_version(value, &version)) return true;
    *why = quoted("SEALWIRE_TLS_MIN_VERSION", value) + kNotMinVersion;
    return false;
}

bool check_reply_digest_setting(const std::string &value, const SettingValues &,
                                std::string *why) {
    bool on;
    if (read_digest_switch(value, &on)) return true;
    *why = quoted("SEALWIRE_CHECK_REPLY_DIGEST", value) + kNotDigestSwitch;
    return false;
}

bool check_tls_groups_setting(const std::string &value, const SettingValues &, std::string *why) {
    if (tls_groups_understood(value)) return true;
    *why = quoted("SEALWIRE_TLS_GROUPS", value) + kNotGroups;
    return false;
}

bool check_min_rate_setting(const std::string &value, const SettingValues &, std::string *why) {
    long long rate;
    if (parse_min_rate(value, &rate)) return true;
    *why = quoted("SEALWIRE_MIN_RATE", value) + kNotMinRate;
    return false;
}

bool check_exchange_deadline_setting(const std::string &value, const SettingValues &,
                                     std::string *why) {
    int ms;
    if (parse_exchange_deadline(value, &ms)) return true;
    *why = quoted("SEALWIRE_EXCHANGE_DEADLINE", value) + kNotDeadline;
    return false;
}

std::shared_ptr<const TlsPolicy> current_tls_policy() {
    Current &c = current();
    ThreadPolicy *mine = thread_policy_slot().mine();
    if (mine != nullptr && mine->generation == c.generation.load(std::memory_order_acquire))
        return unowned(*mine->policy);
    std::shared_ptr<const TlsPolicy> taken;
    uint64_t generation;
    {
        std::lock_guard<std::mutex> guard(c.mutex);
        taken = c.policy != nullptr ? c.policy : unowned(c.no_checks);
        generation = c.generation.load(std::memory_order_relaxed);
    }
    if (mine == nullptr) return taken;  // no room for the thread's own: a reference of its own
    mine->policy = std::move(taken);
    mine->generation = generation;
    return unowned(*mine->policy);
}

int check_settings(const TlsPolicy &policy) {
    const char *const fn = kExchangeConnectLogName;
    if (policy.setting_errors.empty() && !policy.unread) return 0;
    for (const std::string &e : policy.setting_errors) SW_LOG_ERROR(fn, "%s", e.c_str());
    if (policy.unread) SW_LOG_ERROR(fn, "the TLS settings could not be read: no memory");
    set_detail_failure(SSL_DETAIL_TLS_ALLOC, 0, 0, "%s",
                       policy.unread ? "the TLS settings could not be read: no memory"
                                     : policy.setting_errors.front().c_str());
    return -1;
}

bool tls_groups_understood(const std::string &groups) {
    // A scratch context: OpenSSL checks the names against the groups its
    // providers offer.
    QueueMark mark;
    OsslPtr<SSL_CTX, SSL_CTX_free> scratch(SSL_CTX_new(TLS_client_method()));
    return scratch != nullptr && SSL_CTX_set1_groups_list(scratch.get(), groups.c_str()) == 1;
}

int apply_tls_groups(const TlsPolicy &policy, SSL_CTX *ctx, const char *function) {
    if (!policy.groups_error.empty()) {
        SW_LOG_ERROR(function, "%s", policy.groups_error.c_str());
        set_detail_error(SSL_DETAIL_TLS_ALLOC, 0, 0);
        return -1;
    }
    if (policy.groups.empty() || SSL_CTX_set1_groups_list(ctx, policy.groups.c_str()) == 1)
        return 0;
    SW_LOG_ERROR(function, "SSL_CTX_set1_groups_list failed");  // taken when it was read
    set_detail_error(SSL_DETAIL_TLS_ALLOC, 0, 0);
    return -1;
}

bool set_up_exchange_ctx(const TlsPolicy &policy, SSL_CTX *ctx) {
    if (policy.min_version != 0 && SSL_CTX_set_min_proto_version(ctx, policy.min_version) != 1)
        return false;
    if (policy.client_cert != nullptr) {
        if (SSL_CTX_use_certificate(ctx, policy.client_cert.get()) != 1 ||
            SSL_CTX_use_PrivateKey(ctx, policy.client_key.get()) != 1)
            return false;
        for (const auto &cert : policy.client_chain)
            if (SSL_CTX_add1_chain_cert(ctx, cert.get()) != 1) return false;
    }
    if (policy.verify == TlsVerify::None) return true;  // a pin alone needs no roots
    if (policy.trust != nullptr) SSL_CTX_set1_cert_store(ctx, policy.trust.get());
    else load_client_trust(ctx);
    return true;
}

int choose_pins(const TlsPolicy &policy, const char *ip, int port, bool tls, ServerPins *out) {
    const char *const fn = kExchangeConnectLogName;
    if (!policy.pins.empty()) out->pins = &policy.pins;
    if (policy.pins_file == nullptr) return 0;
    // A file that cannot be used refuses plain exchanges too, as a setting
    // that is not understood does.
    PinsFile::Contents file = policy.pins_file->current();
    if (file.table == nullptr) {
        SW_LOG_ERROR(fn, "%s", file.error.c_str());
        set_detail_failure(SSL_DETAIL_TLS_ALLOC, 0, 0, "%s", file.error.c_str());
        return -1;
    }
    if (!tls) return 0;
    IpLiteral address;
    const std::vector<PinDigest> *entry =
        parse_ip_literal(ip, &address) ? file.table->find(address, port) : nullptr;
    const std::string device =
        (std::strchr(ip, ':') != nullptr ? "[" + std::string(ip) + "]" : std::string(ip)) + ":" +
        std::to_string(port);
    const std::string in_file = "SEALWIRE_TLS_PINS_FILE='" + policy.pins_file->path() + "'";
    if (entry == nullptr) {
        if (out->pins != nullptr) return 0;  // SEALWIRE_TLS_PIN stands in
        // Refused before a socket is made: nothing reaches an unknown device.
        SW_LOG_ERROR(fn, "no pin for %s in %s, and no SEALWIRE_TLS_PIN", device.c_str(),
                     in_file.c_str());
        set_detail_failure(SSL_DETAIL_HANDSHAKE, 0, 0,
                           "no pin for %s in %s, and no SEALWIRE_TLS_PIN", device.c_str(),
                           in_file.c_str());
        return -1;
    }
    out->table = std::move(file.table);
    out->pins = entry;
    out->mismatch = "server public key matches no pin of " + device + " in " + in_file;
    return 0;
}

void note_unauthenticated_server(const TlsPolicy &policy, const char *fn) {
    static std::atomic<bool> noted{false};
    if (policy.verify_set || noted.exchange(true, std::memory_order_relaxed)) return;
    SW_LOG_INFO(fn, "TLS server not authenticated: set SEALWIRE_TLS_VERIFY, SEALWIRE_TLS_PIN or "
                    "SEALWIRE_TLS_PINS_FILE to check it");
}

int check_server(const TlsPolicy &policy, const ServerPins &pins, SSL *ssl) {
    // A resumed session answers with the result and certificate of the full
    // handshake it came from, which passed this policy.
    const long result = SSL_get_verify_result(ssl);
    X509 *cert = SSL_get0_peer_certificate(ssl);
    if (cert == nullptr) return refuse("server sent no certificate", result);
    if (policy.verify != TlsVerify::None && result != X509_V_OK) {
        const std::string why =
            std::string("certificate verify failed: ") + X509_verify_cert_error_string(result);
        return refuse(why.c_str(), result);
    }
    if (pins.pins == nullptr) return 0;
    Digest key;
    if (spki_sha256(cert, &key))
        for (const Digest &pin : *pins.pins)
            if (pin == key) return 0;
    return refuse(pins.table != nullptr ? pins.mismatch.c_str()
                                        : "server public key matches no SEALWIRE_TLS_PIN",
                  result);
}

}  // namespace sw
