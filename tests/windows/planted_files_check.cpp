// Run by the Wine driver in a prefix without a Z: drive, after it planted an
// OpenSSL configuration (naming the marker DLL as a provider module and an
// engine), cert.pem, certs/ and module files at every path the DLL's strings
// name: the DLL loads none of them and trusts no planted root.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "sealwire.h"
#include "tls_peer.h"
#include "win_support.h"

namespace {

bool marker_loaded() { return GetEnvironmentVariableW(L"SEALWIRE_PLANTED_LOADED", nullptr, 0) != 0; }

std::string env_text(const char *name) {
    const char *v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
}

wintest::VerifyOutcome verify_planted_server() {
    return wintest::verify_fresh_client(wintest::fixture_path("trust\\server-cert.pem"),
                                        wintest::fixture_path("trust\\server-key.pem"),
                                        "/CN=127.0.0.1", "/CN=sealwire test root");
}

}  // namespace

TEST(Planted, NoConfigurationModuleOrEngineIsLoaded) {
    ASSERT_FALSE(marker_loaded());
    ssl_init();
    // Every part that starts OpenSSL machinery: digests, both providers'
    // ciphers, random bytes, TLS contexts of both kinds.
    const unsigned char data[] = "planted";
    char digest[33];
    int digest_len = sizeof digest;
    EXPECT_EQ(0, ssl_md5_digest(data, sizeof data, digest, &digest_len));
    unsigned char *out = nullptr;
    int out_len = 0;
    EXPECT_EQ(0, ssl_des_encrypt("k3y", data, sizeof data, &out, &out_len));
    ssl_free_buffer(out);
    EXPECT_EQ(0, ssl_aes_encrypt("k3y", data, sizeof data, &out, &out_len));
    ssl_free_buffer(out);
    unsigned char key[16];
    EXPECT_EQ(0, ssl_generate_key(key, sizeof key));
    for (int mode : {SSL_MODE_CLIENT, SSL_MODE_SERVER}) {
        void *ctx = ssl_create(mode);
        EXPECT_NE(nullptr, ctx);
        ssl_destroy(ctx);
    }
    EXPECT_FALSE(marker_loaded()) << "a planted file made the DLL load the marker";
    EXPECT_EQ(nullptr, GetModuleHandleW(L"marker.dll"));
    ssl_uninit();
}

TEST(Planted, PlantedRootsAreNotTrusted) {
    const std::string planted = env_text("SEALWIRE_PLANTED_CERT");
    ASSERT_FALSE(planted.empty()) << "run through run_windows_tests.py planted";
    ssl_init();
    wintest::VerifyOutcome plain = verify_planted_server();
    ASSERT_TRUE(plain.connected);
    EXPECT_NE(0, plain.verify) << "a planted cert.pem or certs/ made the server trusted";
    // The planted file is a good root: named on purpose, it is trusted.
    ASSERT_TRUE(SetEnvironmentVariableA("SSL_CERT_FILE", planted.c_str()));
    wintest::VerifyOutcome named = verify_planted_server();
    EXPECT_TRUE(named.connected);
    EXPECT_EQ(0, named.verify);
    SetEnvironmentVariableA("SSL_CERT_FILE", nullptr);
    ssl_uninit();
}

// The marker does show a load when something loads it.
TEST(Planted, MarkerShowsALoad) {
    const std::string marker = env_text("SEALWIRE_PLANTED_MARKER");
    ASSERT_FALSE(marker.empty());
    HMODULE m = LoadLibraryA(marker.c_str());
    ASSERT_NE(nullptr, m);
    EXPECT_TRUE(marker_loaded());
    FreeLibrary(m);
    SetEnvironmentVariableW(L"SEALWIRE_PLANTED_LOADED", nullptr);
}
