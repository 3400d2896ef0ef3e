// Handles are checked, never trusted: every export that takes a TLS
// context, a TLS connection or an RSA context refuses a handle that is not
// live and of its kind (a stray pointer, a released handle, a live handle of
// another kind) with its parameter-error line and its failure value, and
// touches nothing behind it. Under AddressSanitizer a released handle that
// were used would be reported as a use after free.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sealwire.h"
#include "test_support.h"
#include "tls_conn.h"
#include "tls_support.h"

using namespace testsupport;

namespace {

TestCerts *g_certs = nullptr;

class Handles : public StartedLibrary {
protected:
    static void SetUpTestSuite() {
        if (g_certs == nullptr) g_certs = new TestCerts;
        setenv("SSL_CERT_FILE", g_certs->cert("ca").c_str(), 1);  // the client's only root
        StartedLibrary::SetUpTestSuite();
    }
};

std::vector<std::string> error_lines(LogCapture &log) {
    std::vector<std::string> out;
    for (const auto &l : log.lines())
        if (is_error_line(l)) out.push_back(l);
    return out;
}

enum class Kind { TlsContext, TlsConnection, RsaContext };

// Every export that takes a handle, the kind it takes, its line and a call
// that says whether it gave its failure value.
struct HandleExport {
    const char *function;
    Kind kind;
    const char *message;
    std::function<bool(void *)> refused;
};

std::vector<HandleExport> handle_exports() {
    static char buf[64];
    static unsigned char data[16] = {1, 2, 3};
    const std::string cert = g_certs->cert("server"), key = g_certs->key("server");
    auto rsa_call = [](auto fn) {
        return [fn](void *h) {
            unsigned char *out = nullptr;
            int len = 0;
            return fn(h, data, static_cast<int>(sizeof data), &out, &len) == -1 && out == nullptr;
        };
    };
    return {
        {"ssl_destroy", Kind::TlsContext, "ssl_destroy parameter error",
         [](void *h) { return ssl_destroy(h) == -1; }},
        {"ssl_set_cert", Kind::TlsContext, "ssl_set_cert parameter error",
         [cert, key](void *h) {
             return ssl_set_cert(h, cert.c_str(), SSL_FILE_PEM, key.c_str(), SSL_FILE_PEM) == -1;
         }},
        {"ssl_connect", Kind::TlsContext, "ssl_connect parameter error",
         [](void *h) { return ssl_connect(h, 1000) == nullptr; }},
        {"ssl_accept", Kind::TlsContext, "ssl_accept parameter error",
         [](void *h) { return ssl_accept(h, 1000) == nullptr; }},
        {"ssl_send", Kind::TlsConnection, "ssl_send parameter error",
         [](void *h) { return ssl_send(h, buf, sizeof buf) == -1; }},
        {"ssl_recv", Kind::TlsConnection, "ssl_recv parameter error",
         [](void *h) { return ssl_recv(h, buf, sizeof buf) == -1; }},
        {"ssl_close", Kind::TlsConnection, "ssl_close parameter error",
         [](void *h) { return ssl_close(h) == -1; }},
        {"ssl_verify_cert", Kind::TlsConnection, "ssl_verify_cert parameter error",
         [](void *h) { return ssl_verify_cert(h, "/CN=a", "/CN=b") == -1; }},
        {"ssl_set_client_ca", Kind::TlsContext, "ssl_set_client_ca parameter error",
         [cert](void *h) { return ssl_set_client_ca(h, cert.c_str()) == -1; }},
        {"ssl_get_peer_subject", Kind::TlsConnection, "ssl_get_peer_subject parameter error",
         [](void *h) { return ssl_get_peer_subject(h, buf, sizeof buf) == -1; }},
        {"ssl_destory_rsa_ctx", Kind::RsaContext, "ssl_destory_rsa_ctx parameter error",
         [](void *h) { return ssl_destory_rsa_ctx(h) == -1; }},
        {"ssl_get_rsa_type", Kind::RsaContext, "ssl_get_rsa_type parameter error",
         [](void *h) { return ssl_get_rsa_type(h) == -1; }},
        {"ssl_rsa_encrypt", Kind::RsaContext, "ssl_rsa_encrypt parameter error",
         rsa_call(ssl_rsa_encrypt)},
        {"ssl_rsa_decrypt", Kind::RsaContext, "ssl_rsa_decrypt parameter error",
         rsa_call(ssl_rsa_decrypt)},
    };
}

// A live connection with its peer and its sockets.
struct LiveConnection {
    void *cctx = nullptr, *sctx = nullptr, *client = nullptr, *server = nullptr;
    int cfd = -1, sfd = -1;
    LiveConnection() {
        cctx = ssl_create(0);
        sctx = ssl_create(1);
        if (ssl_set_cert(sctx, g_certs->cert("server").c_str(), SSL_FILE_PEM,
                         g_certs->key("server").c_str(), SSL_FILE_PEM) != 0 ||
            !tcp_pair(&cfd, &sfd))
            return;
        handshake_pair(cctx, sctx, cfd, sfd, &client, &server);
    }
    ~LiveConnection() {
        LogCapture quiet;
        if (client != nullptr) ssl_close(client);
        if (server != nullptr) ssl_close(server);
        if (cfd >= 0) close(cfd);
        if (sfd >= 0) close(sfd);
        ssl_destroy(cctx);
        ssl_destroy(sctx);
    }
};

}  // namespace

TEST_F(Handles, HandlesThatAreNotLiveAndOfTheKindAreRefusedUntouched) {
    TempDir dir;
    const std::string rsa_key = dir.file("rsa.pem");
    ASSERT_EQ(0, run("openssl genrsa -out " + shell_quote(rsa_key) + " 1024 2>/dev/null"));
    LiveConnection live;
    ASSERT_NE(nullptr, live.client);
    void *rsa = ssl_create_rsa_ctx(rsa_key.c_str(), nullptr, SSL_RSA_PRIVATE);
    ASSERT_EQ(SSL_RSA_PRIVATE, ssl_get_rsa_type(rsa));

    // Released handles of each kind: a second release, or any use, is refused.
    void *gone_ctx = ssl_create(0);
    ASSERT_EQ(0, ssl_destroy(gone_ctx));
    void *gone_rsa = ssl_create_rsa_ctx(rsa_key.c_str(), nullptr, SSL_RSA_PRIVATE);
    ASSERT_EQ(0, ssl_destory_rsa_ctx(gone_rsa));
    void *gone_conn = nullptr;
    {
        LiveConnection other;
        ASSERT_NE(nullptr, other.client);
        gone_conn = other.client;
        ASSERT_EQ(0, ssl_close(gone_conn));
        other.client = nullptr;
    }
    // A stray pointer to bytes the library must leave alone.
    unsigned char stray[512];
    std::memset(stray, 0xA5, sizeof stray);
    const std::string stray_before(reinterpret_cast<char *>(stray), sizeof stray);

    struct Wrong {
        const char *what;
        void *h;
        Kind kind;  // a live handle of this kind, else "released or stray"
        bool live;
    } wrong[] = {
        {"stray pointer", stray, Kind::TlsContext, false},
        {"released TLS context", gone_ctx, Kind::TlsContext, false},
        {"released TLS connection", gone_conn, Kind::TlsConnection, false},
        {"released RSA context", gone_rsa, Kind::RsaContext, false},
        {"live TLS context", live.cctx, Kind::TlsContext, true},
        {"live TLS connection", live.client, Kind::TlsConnection, true},
        {"live RSA context", rsa, Kind::RsaContext, true},
    };
    for (const HandleExport &e : handle_exports()) {
        for (const Wrong &w : wrong) {
            if (w.live && w.kind == e.kind) continue;  // its own kind
            SCOPED_TRACE(std::string(e.function) + " given a " + w.what);
            SetLastDetailError(7, 8, 9);
            LogCapture log;
            EXPECT_TRUE(e.refused(w.h));
            auto lines = error_lines(log);
            ASSERT_EQ(1u, lines.size()) << log.text();
            EXPECT_EQ(e.function, log_function(lines[0]));
            EXPECT_EQ(e.message, log_message(lines[0]));
            EXPECT_EQ((Detail{7, 8, 9}), detail_error());
        }
    }
    EXPECT_EQ(stray_before, std::string(reinterpret_cast<char *>(stray), sizeof stray));
    // The live handles handed to the wrong exports still work.
    EXPECT_EQ(SSL_RSA_PRIVATE, ssl_get_rsa_type(rsa));
    ASSERT_TRUE(send_all(live.client, "still here"));
    EXPECT_EQ("still here", recv_count(live.server, 10));
    EXPECT_EQ(0, ssl_verify_cert(live.client, g_certs->subject("server").c_str(),
                                 g_certs->issuer("server").c_str()));
    EXPECT_EQ(0, ssl_destory_rsa_ctx(rsa));
}

// The one release of a handle that several threads attempt at once succeeds
// once; the others are refused.
TEST_F(Handles, OneOfManyConcurrentReleasesSucceeds) {
    constexpr int kThreads = 8, kRounds = 50;
    LogCapture quiet;  // the refused releases write their lines
    for (int round = 0; round < kRounds; ++round) {
        void *ctx = ssl_create(1);
        ASSERT_NE(nullptr, ctx);
        std::vector<int> results(kThreads, 99);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] { results[t] = ssl_destroy(ctx); });
        for (auto &t : threads) t.join();
        int released = 0, refused = 0;
        for (int r : results) {
            released += r == 0;
            refused += r == -1;
        }
        ASSERT_EQ(1, released);
        ASSERT_EQ(kThreads - 1, refused);
    }
}
