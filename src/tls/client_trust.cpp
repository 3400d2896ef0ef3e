#include "tls/client_trust.h"

#if defined(_WIN32)
#include <cctype>
#include <map>
#include <mutex>
#include <string>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "core/ossl_handle.h"
#include "zrt/zrt.h"
#endif

namespace sw {

#if defined(_WIN32)
namespace {

// The ROOT store is read for every client context, so that a root added or
// removed counts from the next context on. Parsing is the dear part (OpenSSL
// 3 decodes each key through its providers), so each certificate is parsed
// once and kept, one reference each, until the library stops.
std::mutex &parsed_lock() {
    static std::mutex m;
    return m;
}
std::map<std::string, X509Ptr> &parsed_roots() {
    static std::map<std::string, X509Ptr> roots;
    return roots;
}

bool is_ascii(const std::string &text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

// <hash>.<n>, the name a hashed folder gives a certificate (c_rehash,
// openssl rehash): eight hex digits, a dot, a decimal number. CRLs (.r<n>)
// are left out, as client contexts check none.
bool is_hashed_cert_name(const char *name) {
    int i = 0;
    for (; i < 8; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
    if (name[i++] != '.' || name[i] == '\0') return false;
    for (; name[i] != '\0'; ++i)
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

void load_hashed_file(const char *path, const char *name, void *store) {
    if (is_hashed_cert_name(name)) X509_STORE_load_file(static_cast<X509_STORE *>(store), path);
}

// SSL_CERT_DIR, ';' between folders. OpenSSL looks a certificate up in a
// folder by its hashed name when a chain needs it, but checks the folder
// with the C runtime's ANSI stat, which cannot find a folder whose UTF-8
// name has non-ASCII characters (C:\Users\Jürgen\...): such a folder's
// certificates are loaded by their wide names when the context is made.
void load_cert_dirs(X509_STORE *store, const std::string &dirs) {
    size_t start = 0;
    for (;;) {
        const size_t end = dirs.find(';', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? end : end - start);
        if (!dir.empty()) {
            if (is_ascii(dir)) X509_STORE_load_path(store, dir.c_str());
            else ZRT_ForEachFileIn(dir.c_str(), load_hashed_file, store);
        }
        if (end == std::string::npos) return;
        start = end + 1;
    }
}

void add_root(const unsigned char *der, size_t len, void *store) {
    std::string key(reinterpret_cast<const char *>(der), len);
    std::lock_guard<std::mutex> guard(parsed_lock());
    auto found = parsed_roots().find(key);
    if (found == parsed_roots().end()) {
        const unsigned char *p = der;
        X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(len)));
        if (cert == nullptr) return;
        found = parsed_roots().emplace(std::move(key), std::move(cert)).first;
    }
    X509_STORE_add_cert(static_cast<X509_STORE *>(store), found->second.get());  // takes its own reference
}

}  // namespace

// OpenSSL's default locations would be the compiled-in folder, and its
// environment reads go through the C runtime's copy, which misses what a
// host set with SetEnvironmentVariable.
void load_client_trust(SSL_CTX *ctx) {
    X509_STORE *store = SSL_CTX_get_cert_store(ctx);
    ERR_set_mark();
    ZRT_ForEachSystemRootCert(add_root, store);
    std::string path;
    if (ZRT_GetEnv("SSL_CERT_FILE", &path)) X509_STORE_load_file(store, path.c_str());
    if (ZRT_GetEnv("SSL_CERT_DIR", &path)) load_cert_dirs(store, path);
    ERR_pop_to_mark();
}

void stop_client_trust() {
    std::lock_guard<std::mutex> guard(parsed_lock());
    parsed_roots().clear();
}
#else
void load_client_trust(SSL_CTX *ctx) { SSL_CTX_set_default_verify_paths(ctx); }
void stop_client_trust() {}
#endif

}  // namespace sw
