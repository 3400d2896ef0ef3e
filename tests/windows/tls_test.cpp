// TLS over Winsock sockets that the program holds: a server context with a
// certificate made by the openssl command (read from Windows paths), the
// handshake both ways in one process, data both ways, and the certificate
// check against a root given through SSL_CERT_FILE.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "sealwire.h"
#include "win_support.h"

namespace {

// Reads exactly n bytes; a bounded number of attempts.
std::string recv_exactly(void *h, size_t n) {
    std::string got;
    char buf[256];
    for (int i = 0; i < 1000 && got.size() < n; ++i) {
        int r = ssl_recv(h, buf, static_cast<int>(std::min(sizeof buf, n - got.size())));
        if (r < 0) break;
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

void bound_io(SOCKET s) {
    DWORD ms = 5000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&ms), sizeof ms);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char *>(&ms), sizeof ms);
}

}  // namespace

TEST(Tls, HandshakeDataAndCertificateCheckOverWinsockSockets) {
    ssl_init();
    const std::string cert = wintest::fixture_path("server-cert.pem");
    const std::string key = wintest::fixture_path("server-key.pem");
    ASSERT_TRUE(wintest::has_fixture("server-cert.pem"));
    // The self-signed certificate is its own root.
    ASSERT_EQ(0, _putenv_s("SSL_CERT_FILE", cert.c_str()));

    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a));
    ASSERT_EQ(0, listen(listener, 1));
    int alen = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr *>(&a), &alen);

    std::string server_got;
    int set_cert = -1;
    bool accepted = false;
    std::thread server([&] {
        SOCKET s = accept(listener, nullptr, nullptr);
        if (s == INVALID_SOCKET) return;
        bound_io(s);
        void *ctx = ssl_create(SSL_MODE_SERVER);
        set_cert = ssl_set_cert(ctx, cert.c_str(), SSL_FILE_PEM, key.c_str(), SSL_FILE_PEM);
        void *h = set_cert == 0 ? ssl_accept(ctx, static_cast<int>(s)) : nullptr;
        accepted = h != nullptr;
        if (h != nullptr) {
            server_got = recv_exactly(h, 5);
            std::string reply(server_got.rbegin(), server_got.rend());
            ssl_send(h, reply.data(), static_cast<int>(reply.size()));
            recv_exactly(h, 1);  // wait for the client to finish
            ssl_close(h);
        }
        ssl_destroy(ctx);
        closesocket(s);
    });

    SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(0, connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a));
    bound_io(c);
    void *ctx = ssl_create(SSL_MODE_CLIENT);
    ASSERT_NE(nullptr, ctx);
    void *h = ssl_connect(ctx, static_cast<int>(c));
    EXPECT_NE(nullptr, h);
    if (h != nullptr) {
        EXPECT_EQ(5, ssl_send(h, "hello", 5));
        EXPECT_EQ("olleh", recv_exactly(h, 5));
        EXPECT_EQ(0, ssl_verify_cert(h, "/CN=127.0.0.1", "/CN=127.0.0.1"));
        EXPECT_NE(0, ssl_verify_cert(h, "/CN=someone else", "/CN=127.0.0.1"));
        EXPECT_EQ(1, ssl_send(h, "x", 1));
        ssl_close(h);
    }
    server.join();
    EXPECT_EQ(0, set_cert);
    EXPECT_TRUE(accepted);
    EXPECT_EQ("hello", server_got);
    ssl_destroy(ctx);
    closesocket(c);
    closesocket(listener);
    _putenv_s("SSL_CERT_FILE", "");
    ssl_uninit();
}
