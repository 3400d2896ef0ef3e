// The exchanges' shared client context as the TLS settings make it: roots
// only where a check of the chain needs them, the least version, the host's
// own certificate. Contexts of ssl_create(0) stay as they were. Settings are
// read at the first start, so every case starts and stops the library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "sealwire.h"
#include "test_cert.h"
#include "test_support.h"
#include "tls/tls_context.h"
#include "transport/tls_policy.h"
#include "transport/tls_session_cache.h"

using testsupport::LogCapture;

namespace {

// Each variable a case may set, plus the two that place OpenSSL's default store. start() and
// TearDown() both clear the whole list, so no setting leaks into the next case.
const char *const kVars[] = {"SEALWIRE_TLS_VERIFY", "SEALWIRE_TLS_CA_FILE", "SEALWIRE_TLS_PIN",
                             "SEALWIRE_TLS_MIN_VERSION", "SSL_CERT_FILE", "SSL_CERT_DIR"};

// Counts only certificates, since a store can hold CRLs as well. The object list still belongs to
// the store and is not freed here.
int certificates_in(SSL_CTX *ctx) {
    int n = 0;
    STACK_OF(X509_OBJECT) *objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
        if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++n;
    return n;
}

class ExchangeContext : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Made once for the suite, because creating keys is slow and the cases only read the
        // files.
        dir_ = new testsupport::TempDir;
        for (const char *name : {"a", "b", "c"})
            testsupport::make_self_signed(file(std::string(name) + ".key"),
                                          file(std::string(name) + ".pem"),
                                          std::string("/CN=") + name);
        // Two roots stand for the system store, one for the CA file.
        testsupport::write_file(file("system.pem"), testsupport::read_file(file("a.pem")) +
                                                        testsupport::read_file(file("b.pem")));
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string file(const std::string &name) { return dir_->file(name); }
    // Clears first and applies the case's settings last, then starts the library, because the
    // environment must be complete before the settings are read.
    void start(const std::map<std::string, std::string> &settings) {
        for (const char *v : kVars) unsetenv(v);
        setenv("SSL_CERT_FILE", file("system.pem").c_str(), 1);
        // OpenSSL finds certificates in a directory by hashed file names, which these files do not
        // have, so the folder adds no roots and the store's count stays at the two in system.pem.
        setenv("SSL_CERT_DIR", dir_->path().c_str(), 1);
        for (const auto &kv : settings) setenv(kv.first.c_str(), kv.second.c_str(), 1);
        LogCapture quiet;
        ssl_init();
    }
    // The tests also call this at the end of each loop turn to stop the library between cases.
    // Google Test then runs it once more after the last turn.
    void TearDown() override {
        LogCapture quiet;
        ssl_uninit();
        for (const char *v : kVars) unsetenv(v);
    }
    static testsupport::TempDir *dir_;
};
testsupport::TempDir *ExchangeContext::dir_ = nullptr;

TEST_F(ExchangeContext, RootsAreReadOnlyForAChainCheck) {
    // No connection is made here, so the pin is never compared with a certificate; it only has to
    // be a setting the policy accepts.
    const std::string pin = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    struct Case {
        const char *name;
        std::map<std::string, std::string> settings;
        // Expected number of roots: 2 from system.pem, 1 from c.pem in place of those, or 0 where
        // no chain is checked.
        int roots;
    } cases[] = {
        {"nothing set", {}, 0},
        {"none", {{"SEALWIRE_TLS_VERIFY", "none"}}, 0},
        {"a pin alone", {{"SEALWIRE_TLS_PIN", pin}}, 0},
        {"a CA file alone: its chain is checked", {{"SEALWIRE_TLS_CA_FILE", file("c.pem")}}, 1},
        {"a CA file and none",
         {{"SEALWIRE_TLS_VERIFY", "none"}, {"SEALWIRE_TLS_CA_FILE", file("c.pem")}}, 0},
        {"chain: the system store", {{"SEALWIRE_TLS_VERIFY", "chain"}}, 2},
        {"host and a pin", {{"SEALWIRE_TLS_VERIFY", "host"}, {"SEALWIRE_TLS_PIN", pin}}, 2},
        {"chain with a CA file",
         {{"SEALWIRE_TLS_VERIFY", "chain"}, {"SEALWIRE_TLS_CA_FILE", file("c.pem")}}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start(c.settings);
        std::unique_ptr<sw::TlsContext> shared = sw::acquire_exchange_ctx(*sw::current_tls_policy());
        ASSERT_NE(nullptr, shared);
        EXPECT_EQ(c.roots, certificates_in(shared->ctx.get()));
        // A host's own client context trusts the system store whatever the
        // exchange's settings say.
        void *own = ssl_create(0);
        ASSERT_NE(nullptr, own);
        // The handle from ssl_create is a TlsContext underneath, which lets the test look into its
        // store.
        EXPECT_EQ(2, certificates_in(static_cast<sw::TlsContext *>(own)->ctx.get()));
        ssl_destroy(own);
        // The shared context is let go before the library is stopped.
        shared.reset();
        TearDown();
    }
}

TEST_F(ExchangeContext, LeastVersion) {
    struct Case {
        // Null leaves the variable unset, which is not the same as setting it to an empty string.
        const char *setting;
        long min_version;
    } cases[] = {{nullptr, 0}, {"1.2", TLS1_2_VERSION}, {"1.3", TLS1_3_VERSION}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "unset");
        std::map<std::string, std::string> settings;
        if (c.setting) settings["SEALWIRE_TLS_MIN_VERSION"] = c.setting;
        start(settings);
        std::unique_ptr<sw::TlsContext> shared = sw::acquire_exchange_ctx(*sw::current_tls_policy());
        ASSERT_NE(nullptr, shared);
        // OpenSSL reports 0 when no minimum was set, so the unset case shows that the library adds
        // no limit of its own.
        EXPECT_EQ(c.min_version, SSL_CTX_get_min_proto_version(shared->ctx.get()));
        shared.reset();
        TearDown();
    }
}

}  // namespace
