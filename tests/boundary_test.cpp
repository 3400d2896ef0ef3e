// No exception leaves an export: with C++ allocations refused from the
// first, the second, ... one on, every export that allocates gives its
// failure value and the "Failed to allocate memory" line, until it is
// allowed enough to succeed. The sanitizer build's leak check sees that a
// refused call keeps nothing.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "failing_alloc.h"
#include "sealwire.h"
#include "test_support.h"
#include "tls_conn.h"
#include "tls_support.h"

using namespace testsupport;

namespace {

TestCerts *g_certs = nullptr;

class Boundary : public StartedLibrary {
protected:
    static void SetUpTestSuite() {
        if (g_certs == nullptr) g_certs = new TestCerts;
        StartedLibrary::SetUpTestSuite();
    }
};

bool has_nomem_line(const std::vector<std::string> &lines, const std::string &function) {
    for (const auto &l : lines)
        if (log_message(l) == "Failed to allocate memory" &&
            (function.empty() || log_function(l) == function))
            return true;
    return false;
}

// attempt(allowed) calls the export between fail_allocations_after(allowed)
// and stop_failing_allocations(), releases what it made, and says whether
// the export succeeded. Rounds run with 0, 1, 2, ... allocations allowed
// until one succeeds; each refused round must have failed with the line of
// `function` ("" for any function). Gives the number of refused rounds.
int refused_rounds(const std::string &function, const std::function<bool(int)> &attempt) {
    for (int allowed = 0; allowed < 32; ++allowed) {
        SCOPED_TRACE("allocations allowed: " + std::to_string(allowed));
        LogCapture log;
        const bool ok = attempt(allowed);
        const int refused = refused_allocations();
        if (ok) return allowed;
        EXPECT_GT(refused, 0) << "failed with every allocation granted";
        EXPECT_TRUE(has_nomem_line(log.lines(), function)) << log.text();
    }
    ADD_FAILURE() << "never succeeded";
    return -1;
}

}  // namespace

TEST_F(Boundary, ConstructorsWithoutMemoryGiveNullAndTheLine) {
    TempDir dir;
    const std::string key = dir.file("rsa.pem");
    ASSERT_EQ(0, run("openssl genrsa -out " + shell_quote(key) + " 1024 2>/dev/null"));
    struct Case {
        const char *function;
        std::function<void *()> make;
        std::function<void(void *)> release;
    } cases[] = {
        {"ssl_create", [] { return ssl_create(1); }, [](void *h) { ssl_destroy(h); }},
        {"ssl_create_rsa_ctx", [&] { return ssl_create_rsa_ctx(key.c_str(), nullptr, 2); },
         [](void *h) { ssl_destory_rsa_ctx(h); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.function);
        EXPECT_GE(refused_rounds(c.function, [&](int allowed) {
                      fail_allocations_after(allowed);
                      void *h = c.make();
                      stop_failing_allocations();
                      if (h != nullptr) c.release(h);
                      return h != nullptr;
                  }),
                  1);
    }
}

// The client or the server side runs here with allocations refused; the
// peer runs on a thread of its own, where nothing is refused.
TEST_F(Boundary, HandshakesWithoutMemoryGiveNullAndTheLine) {
    void *cctx = ssl_create(0);
    void *sctx = ssl_create(1);
    ASSERT_NE(nullptr, cctx);
    ASSERT_NE(nullptr, sctx);
    ASSERT_EQ(0, ssl_set_cert(sctx, g_certs->cert("server").c_str(), SSL_FILE_PEM,
                              g_certs->key("server").c_str(), SSL_FILE_PEM));
    for (bool client_here : {true, false}) {
        const char *function = client_here ? "ssl_connect" : "ssl_accept";
        SCOPED_TRACE(function);
        const int rounds = refused_rounds(function, [&](int allowed) {
            int mine = -1, peer = -1;
            if (!tcp_pair(&mine, &peer, 5000)) return false;
            void *other = nullptr;
            std::thread t([&] {
                other = client_here ? ssl_accept(sctx, peer) : ssl_connect(cctx, peer);
            });
            fail_allocations_after(allowed);
            void *h = client_here ? ssl_connect(cctx, mine) : ssl_accept(sctx, mine);
            stop_failing_allocations();
            const Detail d = detail_error();
            if (h == nullptr) shutdown(mine, SHUT_RDWR);  // the peer's handshake ends
            t.join();
            if (h != nullptr) ssl_close(h);
            if (other != nullptr) ssl_close(other);
            close(mine);
            close(peer);
            // The object itself not allocated: detail error 20 as well.
            if (h == nullptr && allowed == 0) {
                EXPECT_EQ(SSL_DETAIL_TLS_ALLOC, d.code);
            }
            return h != nullptr;
        });
        EXPECT_GE(rounds, 1);
    }
    ssl_destroy(cctx);
    ssl_destroy(sctx);
}

// Exports with output buffers: refused at each allocation, with the line of
// whichever function asked (the packet's body goes through the AES export).
TEST_F(Boundary, BufferExportsWithoutMemoryFailWithTheLine) {
    TempDir dir;
    const std::string key = dir.file("rsa.pem");
    ASSERT_EQ(0, run("openssl genrsa -out " + shell_quote(key) + " 1024 2>/dev/null"));
    void *rsa = ssl_create_rsa_ctx(key.c_str(), nullptr, 2);
    ASSERT_EQ(2, ssl_get_rsa_type(rsa));
    const std::string data = pattern_bytes(300, 5);
    const auto *bytes = reinterpret_cast<const unsigned char *>(data.data());
    const int n = static_cast<int>(data.size());
    auto with_out = [&](const std::function<int(unsigned char **, int *)> &call) {
        return [&, call](int allowed) {
            unsigned char *out = nullptr;
            int len = 0;
            fail_allocations_after(allowed);
            const int r = call(&out, &len);
            stop_failing_allocations();
            if (r == 0) ssl_free_buffer(out);
            return r == 0;
        };
    };
    struct Case {
        const char *what;
        std::function<bool(int)> attempt;
    } cases[] = {
        {"ssl_base64_encode", with_out([&](unsigned char **o, int *l) {
             return ssl_base64_encode(data.data(), n, reinterpret_cast<char **>(o), l);
         })},
        {"ssl_aes_encrypt",
         with_out([&](unsigned char **o, int *l) { return ssl_aes_encrypt("k", bytes, n, o, l); })},
        {"ssl_rsa_encrypt",
         with_out([&](unsigned char **o, int *l) { return ssl_rsa_encrypt(rsa, bytes, n, o, l); })},
        {"ssl_generate_packet", [&](int allowed) {
             unsigned char packet[512];
             int len = sizeof packet;
             ssl_msg msg{1, const_cast<unsigned char *>(bytes), n, 0};
             fail_allocations_after(allowed);
             const int r = ssl_generate_packet(packet, &len, "k", SSL_BODY_AES, &msg);
             stop_failing_allocations();
             return r == 0;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_GE(refused_rounds("", c.attempt), 1);
    }
    ssl_destory_rsa_ctx(rsa);
}
