#include "version.h"

#include <sealwire.h>

#include <openssl/crypto.h>

#include <climits>
#include <cstdlib>
#include <dlfcn.h>

namespace tool {

namespace {

// The library has no version export: its version is the one its file
// carries (libsealwire.so.1.0.0), read from the file this process loaded.
std::string library_version() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void *>(&ssl_init), &info) == 0 || info.dli_fname == nullptr)
        return "unknown";
    char real[PATH_MAX];
    std::string path = ::realpath(info.dli_fname, real) ? real : info.dli_fname;
    const size_t so = path.rfind(".so.");
    const std::string version = so == std::string::npos ? "unknown" : path.substr(so + 4);
    return version + " (" + path + ")";
}

}  // namespace

std::string version_text() {
    return std::string("sealwire command ") + SEALWIRE_VERSION_STRING + "\nlibrary " +
           library_version() + "\n" + OpenSSL_version(OPENSSL_VERSION) + "\n";
}

}  // namespace tool
