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

// A store holding the file's certificates; null when it holds none.
OsslPtr<X509_STORE, X509_STORE_free> read_ca_file(const std::string &path) {
    if (!ZRT_IsRegularFile(path.c_str())) return nullptr;  // a FIFO would hold the start
    OsslPtr<X509_STORE, X509_STORE_free> store(X509_STORE_new());
    if (store == nullptr || X509_STORE_load_file(store.get(), path.c_str()) != 1) return nullptr;
    bool has_cert = false;
    STACK_OF(X509_OBJECT) *objects = X509_STORE_get0_objects(store.get());
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
        if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) has_cert = true;
    if (!has_cert) store.reset();
    return store;
}

// The value of a setting that is set. One that is set but empty (a
// variable that expanded to nothing) is not understood, never taken for
// unset: it would silently drop a check the host asked for.
bool tls_setting(const char *name, std::string *value, TlsPolicy *policy) {
    if (ZRT_GetEnv(name, value)) return true;
    if (ZRT_IsEnvSet(name)) policy->setting_errors.push_back(quoted(name, "") + " is set but empty");
    return false;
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
    BioPtr in(BIO_new_file(path.c_str(), "r"));
    if (in == nullptr) return false;
    policy->client_cert.reset(PEM_read_bio_X509(in.get(), nullptr, no_passphrase, nullptr));
    if (policy->client_cert == nullptr) return false;
    while (X509 *next = PEM_read_bio_X509(in.get(), nullptr, no_passphrase, nullptr))
        policy->client_chain.emplace_back(next);
    return true;
}

EVP_PKEY *read_private_key(const std::string &path) {
    QueueMark mark;
    BioPtr in(BIO_new_file(path.c_str(), "r"));
    return in == nullptr ? nullptr
                         : PEM_read_bio_PrivateKey(in.get(), nullptr, no_passphrase, nullptr);
}

// Both files or neither; each must read, and the key must be the
// certificate's.
void read_client_identity(TlsPolicy *policy) {
    static const char kCert[] = "SEALWIRE_TLS_CLIENT_CERT", kKey[] = "SEALWIRE_TLS_CLIENT_KEY";
    std::string cert, key;
    std::vector<std::string> &errors = policy->setting_errors;
    const size_t said = errors.size();
    const bool has_cert = tls_setting(kCert, &cert, policy);
    const bool has_key = tls_setting(kKey, &key, policy);
    if (errors.size() != said) return;  // one of them is set but empty
    if (has_cert != has_key) {
        errors.push_back(has_cert ? quoted(kCert, cert) + " is set without " + kKey
                                  : quoted(kKey, key) + " is set without " + kCert);
        return;
    }
    if (!has_cert) return;
    const bool cert_read = read_cert_chain(cert, policy);
    if (!cert_read)
        errors.push_back(quoted(kCert, cert) + " is not a readable PEM file of certificates");
    policy->client_key.reset(read_private_key(key));
    if (policy->client_key == nullptr) {
        errors.push_back(quoted(kKey, key) + " is not a readable unencrypted PEM private key");
        return;
    }
    QueueMark mark;
    if (cert_read && X509_check_private_key(policy->client_cert.get(), policy->client_key.get()) != 1)
        errors.push_back(quoted(kKey, key) + " is not the key of " + quoted(kCert, cert));
}

std::shared_ptr<const TlsPolicy> read_settings() {
    auto policy = std::make_shared<TlsPolicy>();
    std::string value;
    if (tls_setting("SEALWIRE_TLS_VERIFY", &value, policy.get())) {
        policy->verify_set = true;
        if (!read_verify(value, &policy->verify))
            policy->setting_errors.push_back(quoted("SEALWIRE_TLS_VERIFY", value) +
                                             " is not one of none, chain, host");
    }
    if (tls_setting("SEALWIRE_TLS_CA_FILE", &value, policy.get())) {
        policy->trust = read_ca_file(value);
        if (policy->trust == nullptr)
            policy->setting_errors.push_back(quoted("SEALWIRE_TLS_CA_FILE", value) +
                                             " is not a readable PEM file of certificates");
    }
    if (tls_setting("SEALWIRE_TLS_PIN", &value, policy.get()) && !read_pins(value, &policy->pins))
        policy->setting_errors.push_back(
            quoted("SEALWIRE_TLS_PIN", value) +
            " is not a list of sha256//<base64 of 32 bytes> separated by ';'");
    if (tls_setting("SEALWIRE_TLS_MIN_VERSION", &value, policy.get()) &&
        !read_min_version(value, &policy->min_version))
        policy->setting_errors.push_back(quoted("SEALWIRE_TLS_MIN_VERSION", value) +
                                         " is not one of 1.2, 1.3");
    read_client_identity(policy.get());
    if (tls_setting("SEALWIRE_TLS_PINS_FILE", &value, policy.get()))
        policy->pins_file.reset(new PinsFile(value));
    if (tls_setting("SEALWIRE_CHECK_REPLY_DIGEST", &value, policy.get())) {
        if (value == "1")
            policy->check_reply_digest = true;
        else if (value != "0")
            policy->setting_errors.push_back(quoted("SEALWIRE_CHECK_REPLY_DIGEST", value) +
                                             " is not one of 0, 1");
    }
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
    set_detail_error(SSL_DETAIL_HANDSHAKE, static_cast<int>(verify_result), 0);
    return -1;
}

}  // namespace

void load_tls_policy() {
    Current &c = current();
    std::shared_ptr<const TlsPolicy> policy;
    try {
        policy = read_settings();
    } catch (const std::bad_alloc &) {
        // Without memory for the settings nothing can be promised.
        policy = unowned(c.unread);
    }
    {
        std::lock_guard<std::mutex> guard(c.mutex);
        c.policy.swap(policy);
        c.generation.fetch_add(1, std::memory_order_release);
    }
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
        set_detail_error(SSL_DETAIL_TLS_ALLOC, 0, 0);
        return -1;
    }
    if (!tls) return 0;
    IpLiteral address;
    const std::vector<PinDigest> *entry =
        parse_ip_literal(ip, &address) ? file.table->find(address, port) : nullptr;
    const std::string device =
        (address.v6 ? "[" + std::string(ip) + "]" : std::string(ip)) + ":" + std::to_string(port);
    const std::string in_file = "SEALWIRE_TLS_PINS_FILE='" + policy.pins_file->path() + "'";
    if (entry == nullptr) {
        if (out->pins != nullptr) return 0;  // SEALWIRE_TLS_PIN stands in
        // Refused before a socket is made: nothing reaches an unknown device.
        SW_LOG_ERROR(fn, "no pin for %s in %s, and no SEALWIRE_TLS_PIN", device.c_str(),
                     in_file.c_str());
        set_detail_error(SSL_DETAIL_HANDSHAKE, 0, 0);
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
