// TLS over Winsock sockets that the program holds: a server context with a
// certificate made by the openssl command (read from Windows paths), the
// handshake both ways in one process, data both ways, and the certificate
// check against a root given through SSL_CERT_FILE. Client contexts trust
// the system ROOT store and SSL_CERT_FILE / SSL_CERT_DIR as the process
// environment holds them when the context is made.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sealwire.h"
#include "tls_peer.h"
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

// IPv4 and IPv6 sockets alike (::1 under Wine is the host's).
TEST(Tls, HandshakeDataAndCertificateCheckOverWinsockSockets) {
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    ssl_init();
    const std::string cert = wintest::fixture_path("server-cert.pem");
    const std::string key = wintest::fixture_path("server-key.pem");
    ASSERT_TRUE(wintest::has_fixture("server-cert.pem"));
    // The self-signed certificate is its own root.
    ASSERT_EQ(0, _putenv_s("SSL_CERT_FILE", cert.c_str()));

    SOCKET listener = socket(family, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_storage a{};
    int alen;
    if (family == AF_INET) {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&a);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        alen = sizeof *v4;
    } else {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&a);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        alen = sizeof *v6;
    }
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr *>(&a), alen));
    ASSERT_EQ(0, listen(listener, 1));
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

    SOCKET c = socket(family, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(0, connect(c, reinterpret_cast<sockaddr *>(&a), alen));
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
}

namespace {

std::wstring wide(const std::string &s) { return std::wstring(s.begin(), s.end()); }

bool set_env(const wchar_t *name, const std::string &value) {
    return SetEnvironmentVariableW(name, value.empty() ? nullptr : wide(value).c_str()) != 0;
}

bool env_set(const wchar_t *name) { return GetEnvironmentVariableW(name, nullptr, 0) != 0; }

// A copy of the hashed folder trust\hashed under a name of its own below the
// fixtures (created anew); its full wide path, empty on failure.
std::wstring hashed_copy(const std::wstring &name) {
    const std::wstring source = wide(wintest::fixture_path("trust\\hashed"));
    const std::wstring target = wide(wintest::fixture_dir()) + L"\\" + name;
    CreateDirectoryW(target.c_str(), nullptr);
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW((source + L"\\*.0").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return L"";
    bool copied = true;
    do {
        copied = copied && CopyFileW((source + L"\\" + found.cFileName).c_str(),
                                     (target + L"\\" + found.cFileName).c_str(), FALSE);
    } while (FindNextFileW(h, &found));
    FindClose(h);
    return copied ? target : L"";
}

}  // namespace

TEST(Trust, RootStoreAndEnvironmentAsTheyAreWhenTheContextIsMade) {
    ASSERT_TRUE(wintest::has_fixture("trust\\server-cert.pem"));
    // What a Windows machine has: no OpenSSL variables from the Linux host.
    ASSERT_FALSE(env_set(L"SSL_CERT_FILE"));
    ASSERT_FALSE(env_set(L"SSL_CERT_DIR"));
    ssl_init();
    const std::string cert = wintest::fixture_path("trust\\server-cert.pem");
    const std::string key = wintest::fixture_path("trust\\server-key.pem");
    const std::string root_der = wintest::fixture("trust\\ca.der");
    HCERTSTORE root_store = CertOpenSystemStoreW(0, L"ROOT");
    ASSERT_NE(nullptr, root_store);
    // A root of this name left by an interrupted run would shadow today's.
    for (int i = 0; i < 100; ++i) {
        const CERT_CONTEXT *stale = CertFindCertificateInStore(
            root_store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR_W, L"sealwire test root", nullptr);
        if (stale == nullptr || !CertDeleteCertificateFromStore(stale)) break;
    }
    // Other handles (the DLL's) see changes once they are committed; Wine
    // writes them only then.
    auto commit = [&] { return CertControlStore(root_store, 0, CERT_STORE_CTRL_COMMIT, nullptr) != 0; };
    ASSERT_TRUE(commit());
    const CERT_CONTEXT *added = nullptr;
    const std::wstring german = hashed_copy(L"Zertifikate-M\u00fcller");
    const std::wstring cyrillic = hashed_copy(L"\u0421\u0435\u0440\u0442\u0438\u0444\u0438\u043a\u0430\u0442\u044b");
    ASSERT_FALSE(german.empty() || cyrillic.empty());
    auto set_wide_env = [](const wchar_t *name, const std::wstring &value) {
        return SetEnvironmentVariableW(name, value.c_str()) != 0;
    };

    struct Case {
        const char *what;
        std::function<bool()> trust, untrust;
    };
    const std::vector<Case> cases = {
        {"SSL_CERT_FILE set with SetEnvironmentVariable",
         [&] { return set_env(L"SSL_CERT_FILE", wintest::fixture_path("trust\\ca.pem")); },
         [&] { return set_env(L"SSL_CERT_FILE", ""); }},
        {"SSL_CERT_DIR set with SetEnvironmentVariable",
         [&] { return set_env(L"SSL_CERT_DIR", wintest::fixture_path("trust\\hashed")); },
         [&] { return set_env(L"SSL_CERT_DIR", ""); }},
        // Folder names outside the ANSI code page: OpenSSL's own folder
        // lookup cannot open them.
        {"SSL_CERT_DIR naming a German folder",
         [&] { return set_wide_env(L"SSL_CERT_DIR", german); },
         [&] { return set_env(L"SSL_CERT_DIR", ""); }},
        {"SSL_CERT_DIR naming a missing folder, then a Cyrillic one",
         [&] {
             return set_wide_env(L"SSL_CERT_DIR",
                                 wide(wintest::fixture_path("missing")) + L";" + cyrillic);
         },
         [&] { return set_env(L"SSL_CERT_DIR", ""); }},
        {"the root in the system ROOT store",
         [&] {
             return CertAddEncodedCertificateToStore(
                        root_store, X509_ASN_ENCODING,
                        reinterpret_cast<const BYTE *>(root_der.data()),
                        static_cast<DWORD>(root_der.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                        &added) != 0 &&
                    commit();
         },
         [&] {
             const bool deleted = added != nullptr && CertDeleteCertificateFromStore(added) != 0;
             added = nullptr;
             return deleted && commit();
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        wintest::VerifyOutcome before =
            wintest::verify_fresh_client(cert, key, "/CN=127.0.0.1", "/CN=sealwire test root");
        ASSERT_TRUE(before.connected);
        EXPECT_NE(0, before.verify) << "the private root is trusted without being given";

        ASSERT_TRUE(c.trust());
        EXPECT_EQ(nullptr, std::getenv("SSL_CERT_FILE")) << "only the process block holds it";
        wintest::VerifyOutcome trusted =
            wintest::verify_fresh_client(cert, key, "/CN=127.0.0.1", "/CN=sealwire test root");
        EXPECT_TRUE(trusted.connected);
        EXPECT_EQ(0, trusted.verify);

        ASSERT_TRUE(c.untrust());
        wintest::VerifyOutcome after =
            wintest::verify_fresh_client(cert, key, "/CN=127.0.0.1", "/CN=sealwire test root");
        EXPECT_TRUE(after.connected);
        EXPECT_NE(0, after.verify) << "a context made after the root was taken away";
    }
    CertCloseStore(root_store, 0);
    ssl_uninit();
}

namespace {

std::string read_wide_path(const std::wstring &path) {
    std::string text;
    FILE *f = _wfopen(path.c_str(), L"rb");
    if (f == nullptr) return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
}

}  // namespace

// SSLKEYLOGFILE, read with GetEnvironmentVariableW at the start (a
// non-ASCII file name), opened for appending: both ends of a handshake
// write the same five TLS 1.3 secrets, one line each; unset, nothing more.
TEST(KeyLog, BothEndsAppendTheirSecretsToTheFileTheEnvironmentNames) {
    const std::string cert = wintest::fixture_path("server-cert.pem");
    const std::string key = wintest::fixture_path("server-key.pem");
    ASSERT_TRUE(wintest::has_fixture("server-cert.pem"));
    const std::wstring path = wide(wintest::fixture_dir()) + L"\\cl\u00e9s-\u4e2d.keys";
    DeleteFileW(path.c_str());
    ASSERT_NE(0, SetEnvironmentVariableW(L"SSLKEYLOGFILE", path.c_str()));
    ssl_init();
    EXPECT_TRUE(wintest::verify_fresh_client(cert, key, "/CN=127.0.0.1", "/CN=127.0.0.1").connected);
    ssl_uninit();
    SetEnvironmentVariableW(L"SSLKEYLOGFILE", nullptr);

    const std::string text = read_wide_path(path);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    EXPECT_EQ(start, text.size()) << "the file does not end with a whole line";
    ASSERT_EQ(10u, lines.size()) << text;
    for (const char *label : {"CLIENT_HANDSHAKE_TRAFFIC_SECRET ", "SERVER_HANDSHAKE_TRAFFIC_SECRET ",
                              "CLIENT_TRAFFIC_SECRET_0 ", "SERVER_TRAFFIC_SECRET_0 ",
                              "EXPORTER_SECRET "}) {
        std::vector<std::string> with;
        for (const std::string &l : lines)
            if (l.rfind(label, 0) == 0) with.push_back(l);
        ASSERT_EQ(2u, with.size()) << label;
        EXPECT_EQ(with[0], with[1]) << "the two ends disagree on " << label;
    }

    // Unset at the next start: the same handshake adds nothing.
    ssl_init();
    EXPECT_TRUE(wintest::verify_fresh_client(cert, key, "/CN=127.0.0.1", "/CN=127.0.0.1").connected);
    ssl_uninit();
    EXPECT_EQ(text, read_wide_path(path));
    DeleteFileW(path.c_str());
}
