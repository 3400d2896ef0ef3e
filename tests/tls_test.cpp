// TLS contexts and connections over caller-held sockets, against openssl's
// s_server and s_client and against the library itself.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <algorithm>
#include <memory>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sealwire.h"
#include "test_support.h"
#include "tls_conn.h"
#include "tls_support.h"
#include "loopback.h"
#include "test_cert.h"

using namespace testsupport;

namespace {

// Made by the first suite that runs and kept until the process ends, so later suites reuse the
// same files. ClientCerts and write_to_departed_peer stand outside the fixture and read this
// pointer directly, which works only once a suite set-up has run.
TestCerts *g_certs = nullptr;

// Both parameterised suites below derive from this fixture, so the set-up runs once for each
// suite, not once for the program. Every ssl_init is paired with an ssl_uninit at that suite's
// end, while the certificates and the environment values carry over.
class Tls : public ::testing::Test {
protected:
    // The order matters: the certificates must exist before their paths go into the environment,
    // and both variables must be set before any test makes a client context.
    static void SetUpTestSuite() {
        if (g_certs == nullptr) g_certs = new TestCerts;
        // Client contexts read the trust store when they are made: the test
        // CA is the only trusted root (no system store in play).
        setenv("SSL_CERT_FILE", g_certs->cert("ca").c_str(), 1);
        // OpenSSL's default trust lookup uses a file and a directory. Replacing the file alone
        // would leave the system's certificate directory able to supply further roots.
        setenv("SSL_CERT_DIR", g_certs->file("no-such-dir").c_str(), 1);
        ssl_init();
    }
    static void TearDownTestSuite() { ssl_uninit(); }

    // Dereferences g_certs without a check, so it may be called only after SetUpTestSuite has
    // filled the pointer.
    static const TestCerts &certs() { return *g_certs; }

    // A server context with the named certificate and its key.
    static void *server_ctx(const std::string &name) {
        // The caller owns the returned context. A failed load destroys it and gives null, so
        // callers have one pointer to check and cannot go on with a server that has no
        // certificate.
        void *ctx = ssl_create(1);
        if (ctx != nullptr &&
            ssl_set_cert(ctx, certs().cert(name).c_str(), SSL_FILETYPE_PEM,
                         certs().key(name).c_str(), SSL_FILETYPE_PEM) != 0) {
            ssl_destroy(ctx);
            return nullptr;
        }
        return ctx;
    }
};

// A client and a server connection of the library on a loopback pair.
struct SelfPair {
    void *cctx = nullptr, *sctx = nullptr, *client = nullptr, *server = nullptr;
    int cfd = -1, sfd = -1;
    // Takes over server_context: the destructor destroys it even when the handshake never
    // happened. Callers may therefore pass the result of server_ctx straight in, null included,
    // and must not destroy it themselves.
    explicit SelfPair(void *server_context) : sctx(server_context) {
        cctx = ssl_create(0);
        // Leaving early keeps client and server null, so ok() reports the failure and the
        // destructor releases only what was made.
        if (cctx == nullptr || sctx == nullptr || !tcp_pair(&cfd, &sfd)) return;
        handshake_pair(cctx, sctx, cfd, sfd, &client, &server);
    }
    // One finished end is not enough. A test must check this before it uses either handle, since
    // the constructor has no other way to report a failure.
    bool ok() const { return client != nullptr && server != nullptr; }
    // Connections go first, because ssl_close still writes a close alert to the socket, then the
    // descriptors, then the contexts. A test that closes a handle itself must set the member to
    // null, or it would be closed a second time here.
    ~SelfPair() {
        if (client != nullptr) ssl_close(client);
        if (server != nullptr) ssl_close(server);
        if (cfd >= 0) close(cfd);
        if (sfd >= 0) close(sfd);
        if (cctx != nullptr) ssl_destroy(cctx);
        if (sctx != nullptr) ssl_destroy(sctx);
    }
};

// Keeps the order of the log, so tests can check both how many error lines a call wrote and which
// came first by index. Other log lines do not disturb those counts.
std::vector<std::string> error_lines(LogCapture &log) {
    std::vector<std::string> out;
    for (const auto &l : log.lines())
        if (is_error_line(l)) out.push_back(l);
    return out;
}

// Printable lines for the line-reversing s_server.
std::string text_lines(int count, unsigned seed) {
    std::string s;
    for (int i = 0; i < count; ++i) {
        std::string raw = pattern_bytes(200 + static_cast<size_t>(i) * 37, seed + i);
        // Maps every byte into '!' to 'z' (33 to 122), so a line never contains a newline of its
        // own. Byte 200 gives 200 % 90 = 20, and 33 + 20 = 53 is '5'. The cast to unsigned keeps
        // the remainder from being negative.
        for (char &c : raw) c = static_cast<char>('!' + (static_cast<unsigned char>(c) % 90));
        s += raw + "\n";
    }
    return s;
}
// Turns round the characters within each line and keeps the lines in place: "ab\ncd\n" becomes
// "ba\ndc\n". The text must end with a newline, as text_lines makes it, because stepping past the
// last newline is what ends the loop.
std::string reverse_lines(const std::string &text) {
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl - start);
        out.append(line.rbegin(), line.rend());
        out += '\n';
        start = nl + 1;
    }
    return out;
}

}  // namespace

TEST_F(Tls, CreateTakesModeZeroAndOneOnly) {
    struct Case {
        int mode;
        bool made;
    } cases[] = {{0, true}, {1, true}, {2, false}, {-1, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        // The made-up values 7, 8, 9 show whether a call touched the detail error. A successful
        // create must leave them, while a refused mode must replace all three with 51, 0, 0.
        SetLastDetailError(7, 8, 9);
        // The refused modes are expected to log a line that ends at "Error:" and a zero OpenSSL
        // field. An entry left on this thread's queue by earlier work could otherwise turn up as
        // the reason.
        ERR_clear_error();
        LogCapture log;
        void *ctx = ssl_create(c.mode);
        auto lines = error_lines(log);
        if (c.made) {
            ASSERT_NE(nullptr, ctx);
            EXPECT_TRUE(lines.empty()) << log.text();
            EXPECT_EQ((Detail{7, 8, 9}), detail_error());
            EXPECT_EQ(0, ssl_destroy(ctx));
        } else {
            EXPECT_EQ(nullptr, ctx);
            ASSERT_EQ(1u, lines.size()) << log.text();
            EXPECT_EQ("ssl_ctx::ssl_create", log_function(lines[0]));
            EXPECT_EQ("SSL_CTX_new failed! Error:", log_message(lines[0]));
            EXPECT_EQ((Detail{51, 0, 0}), detail_error());
        }
    }
}

TEST_F(Tls, NullHandlesWriteTheirLinesAndLeaveTheDetailError) {
    // A usable buffer and length, so that the null handle is the only thing wrong in the send and
    // receive calls.
    char buf[8] = {0};
    struct Case {
        const char *function;
        const char *message;
        std::function<bool()> call;  // true when the failure value came back
    } cases[] = {
        {"ssl_destroy", "ssl_destroy parameter error", [] { return ssl_destroy(nullptr) == -1; }},
        {"ssl_set_cert", "ssl_set_cert parameter error",
         [] {
             return ssl_set_cert(nullptr, certs().cert("server").c_str(), 1,
                                 certs().key("server").c_str(), 1) == -1;
         }},
        {"ssl_connect", "parameter error. hssl_ctx = NULL",
         [] { return ssl_connect(nullptr, 5) == nullptr; }},
        {"ssl_accept", "ssl_accept parameter error",
         [] { return ssl_accept(nullptr, 5) == nullptr; }},
        {"ssl_send", "ssl_send parameter error",
         [&] { return ssl_send(nullptr, buf, sizeof buf) == -1; }},
        {"ssl_recv", "ssl_recv parameter error",
         [&] { return ssl_recv(nullptr, buf, sizeof buf) == -1; }},
        {"ssl_close", "ssl_close parameter error", [] { return ssl_close(nullptr) == -1; }},
        {"ssl_verify_cert", "ssl_verify_cert parameter error",
         [] { return ssl_verify_cert(nullptr, "/CN=a", "/CN=b") == -1; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.function);
        SetLastDetailError(7, 8, 9);
        LogCapture log;
        EXPECT_TRUE(c.call());
        auto lines = error_lines(log);
        ASSERT_EQ(1u, lines.size()) << log.text();
        // With a null handle the line carries the bare function name. Errors found once there is a
        // connection object, as in ZeroLengthsAreParameterErrorsOfTheMembers, are logged under
        // "ssl_socket::" instead, and the tests hold the two forms apart.
        EXPECT_EQ(c.function, log_function(lines[0]));
        EXPECT_EQ(c.message, log_message(lines[0]));
        EXPECT_EQ((Detail{7, 8, 9}), detail_error());
    }
}

TEST_F(Tls, SetCertLoadsMatchingPairsAndRefusesTheRest) {
    const int pem = SSL_FILETYPE_PEM, der = SSL_FILETYPE_ASN1;
    // A file that cannot be opened and a file with unusable content are refused differently. Both
    // return -1 and queue an OpenSSL reason, but only the missing file also writes an error line.
    struct Case {
        const char *what;
        std::string cert;
        int cert_type;
        std::string key;
        int key_type;
        int result;
        bool missing_file = false;  // refused with the parameter-error line
    } cases[] = {
        {"PEM pair", certs().cert("server"), pem, certs().key("server"), pem, 0},
        {"DER pair", certs().file("server.der"), der, certs().file("server_key.der"), der, 0},
        {"key of another certificate", certs().cert("server"), pem, certs().key("self"), pem, -1},
        {"missing certificate file", certs().file("missing.pem"), pem, certs().key("server"), pem,
         -1, true},
        {"missing key file", certs().cert("server"), pem, certs().file("missing.key"), pem, -1,
         true},
        {"PEM certificate read as DER", certs().cert("server"), der, certs().key("server"), pem,
         -1},
        {"encrypted key, no pass phrase", certs().cert("server"), pem,
         certs().file("server_enc.key"), pem, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        void *ctx = ssl_create(1);
        ASSERT_NE(nullptr, ctx);
        SetLastDetailError(7, 8, 9);
        LogCapture log;
        const long long start = steady_ms();
        EXPECT_EQ(c.result, ssl_set_cert(ctx, c.cert.c_str(), c.cert_type, c.key.c_str(),
                                         c.key_type));
        // OpenSSL's default handling of an encrypted key asks for the pass phrase on the terminal.
        // The time limit catches a load that stops to wait for an answer.
        EXPECT_LT(steady_ms() - start, 5000) << "waited for something";
        auto lines = error_lines(log);
        if (c.missing_file) {
            ASSERT_EQ(1u, lines.size()) << log.text();
            EXPECT_EQ("ssl_set_cert", log_function(lines[0]));
            EXPECT_EQ("ssl_set_cert parameter error", log_message(lines[0]));
        } else {
            EXPECT_TRUE(lines.empty()) << log.text();
        }
        EXPECT_EQ((Detail{7, 8, 9}), detail_error());
        if (c.result != 0) {
            // This holds for the missing files too, although they are also logged as parameter
            // errors. The detail error stays at 7, 8, 9, so the queue is where a caller finds out
            // why the load failed.
            EXPECT_NE(0u, ERR_peek_error()) << "the reason stays queued";
        }
        // Without this, the check for a queued reason in the next case could be met by this case's
        // entry.
        ERR_clear_error();
        EXPECT_EQ(0, ssl_destroy(ctx));
    }
}

// A certificate or key "file" that is a FIFO is refused like a missing
// one, at once: opening it would wait for a writer forever.
TEST_F(Tls, SetCertRefusesAFifoWithoutWaiting) {
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_TRUE(make_fifo(fifo));
    const std::string cert = certs().cert("server"), key = certs().key("server");
    // The FIFO stands in once for the certificate and once for the key, with the other file valid,
    // so each of the two opens is tried by itself.
    const std::pair<std::string, std::string> pairs[] = {{fifo, key}, {cert, fifo}};
    for (const auto &p : pairs) {
        SCOPED_TRACE(p.first + " " + p.second);
        void *ctx = ssl_create(1);
        ASSERT_NE(nullptr, ctx);
        LogCapture log;
        int rc = 0;
        EXPECT_TRUE(returns_without_waiting_on_fifo(fifo, [&] {
            rc = ssl_set_cert(ctx, p.first.c_str(), SSL_FILETYPE_PEM, p.second.c_str(),
                              SSL_FILETYPE_PEM);
            // Cleared inside the callback because the helper may run it on another thread, and
            // OpenSSL keeps one error queue per thread. A clear after the helper returned could
            // miss the entry.
            ERR_clear_error();
        }));
        // rc starts at 0, so -1 also shows that the callback ran and its result came back.
        EXPECT_EQ(-1, rc);
        auto lines = error_lines(log);
        ASSERT_EQ(1u, lines.size()) << log.text();
        EXPECT_EQ("ssl_set_cert parameter error", log_message(lines[0]));
        EXPECT_EQ(0, ssl_destroy(ctx));
    }
}

TEST_F(Tls, SetCertWithoutFileNamesIsAParameterError) {
    void *ctx = ssl_create(1);
    ASSERT_NE(nullptr, ctx);
    const std::string cert = certs().cert("server"), key = certs().key("server");
    // One name is missing at a time, so neither check can hide behind the other. The pointers
    // borrow from the two strings above, which must outlive the loop.
    const char *pairs[][2] = {{nullptr, key.c_str()}, {cert.c_str(), nullptr}};
    for (auto &p : pairs) {
        LogCapture log;
        EXPECT_EQ(-1, ssl_set_cert(ctx, p[0], 1, p[1], 1));
        auto lines = error_lines(log);
        ASSERT_EQ(1u, lines.size()) << log.text();
        EXPECT_EQ("ssl_set_cert parameter error", log_message(lines[0]));
    }
    // The same context has just refused two calls, and must still accept a valid pair.
    EXPECT_EQ(0, ssl_set_cert(ctx, cert.c_str(), 1, key.c_str(), 1));
    ssl_destroy(ctx);
}

TEST_F(Tls, HandshakeRefusesNegativeSocketsWithTheirDetail) {
    void *cctx = ssl_create(0);
    void *sctx = server_ctx("server");
    ASSERT_NE(nullptr, cctx);
    ASSERT_NE(nullptr, sctx);
    for (int sock : {-1, -2, INT_MIN}) {
        SCOPED_TRACE("sock " + std::to_string(sock));
        SetLastDetailError(7, 8, 9);
        LogCapture log;
        EXPECT_EQ(nullptr, ssl_connect(cctx, sock));
        // A negative socket does set the detail error, unlike a null handle or a zero length,
        // which leave it as it was.
        EXPECT_EQ((Detail{SSL_DETAIL_ARGUMENT, 0, 0}), detail_error()) << "not an earlier one";
        // Set again because ssl_connect has just left the very value expected from ssl_accept.
        // Without the reset, an ssl_accept that wrote nothing would pass.
        SetLastDetailError(7, 8, 9);
        EXPECT_EQ(nullptr, ssl_accept(sctx, sock));
        EXPECT_EQ((Detail{SSL_DETAIL_ARGUMENT, 0, 0}), detail_error());
        auto lines = error_lines(log);
        ASSERT_EQ(2u, lines.size()) << log.text();
        EXPECT_EQ("ssl_socket::ssl_connect", log_function(lines[0]));
        EXPECT_EQ("ssl_connect parameter error", log_message(lines[0]));
        EXPECT_EQ("ssl_socket::ssl_accept", log_function(lines[1]));
        EXPECT_EQ("ssl_accept parameter error", log_message(lines[1]));
    }
    ssl_destroy(cctx);
    ssl_destroy(sctx);
}

// A process with standard input closed gets descriptor 0 for its next
// socket: the handshake runs over it like over any other, for the client
// and for the server end.
TEST_F(Tls, HandshakesRunOverDescriptorZero) {
    // Keeps standard input alive under another number, since the loop replaces descriptor 0 and
    // closes it at the end of each pass.
    const int saved_stdin = dup(0);
    ASSERT_GE(saved_stdin, 0);
    for (bool zero_is_client : {true, false}) {
        SCOPED_TRACE(zero_is_client ? "client on 0" : "server on 0");
        int cfd = -1, sfd = -1;
        ASSERT_TRUE(tcp_pair(&cfd, &sfd));
        // A reference, so that setting it to 0 below changes cfd or sfd itself. The handshake and
        // the closes at the end of the pass then use descriptor 0 without knowing which end was
        // moved.
        int &moved = zero_is_client ? cfd : sfd;
        ASSERT_EQ(0, dup2(moved, 0));
        // Descriptor 0 must become the only one for this end. If the old number stayed open,
        // closing 0 would not close the connection.
        close(moved);
        moved = 0;
        void *cctx = ssl_create(0);
        void *sctx = server_ctx("server");
        ASSERT_NE(nullptr, cctx);
        ASSERT_NE(nullptr, sctx);
        void *client = nullptr, *server = nullptr;
        handshake_pair(cctx, sctx, cfd, sfd, &client, &server);
        EXPECT_NE(nullptr, client);
        EXPECT_NE(nullptr, server);
        if (client != nullptr && server != nullptr) {
            ASSERT_TRUE(send_all(client, "over fd 0"));
            EXPECT_EQ("over fd 0", recv_count(server, 9));
        }
        if (client != nullptr) ssl_close(client);
        if (server != nullptr) ssl_close(server);
        close(cfd);
        close(sfd);
        ssl_destroy(cctx);
        ssl_destroy(sctx);
    }
    // Puts standard input back for whatever runs later in this process.
    ASSERT_EQ(0, dup2(saved_stdin, 0));
    close(saved_stdin);
}

// ssl_connect and ssl_accept take IPv6 sockets as any other: the library
// on both ends of a ::1 connection, and its server against openssl s_client
// connecting to [::1], which checks the chain.
TEST_F(Tls, HandshakesRunOverIPv6Sockets) {
    int port = 0;
    const int listener = testsupport::listen_loopback6(&port);
    // A machine without ::1 skips the test instead of failing it, since the library is not at
    // fault there.
    if (listener < 0) GTEST_SKIP() << "no IPv6 loopback address";
    void *cctx = ssl_create(0);
    void *sctx = server_ctx("server");
    ASSERT_NE(nullptr, cctx);
    ASSERT_NE(nullptr, sctx);
    {
        const int cfd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_addr = in6addr_loopback;
        to.sin6_port = htons(static_cast<uint16_t>(port));
        ASSERT_EQ(0, connect(cfd, reinterpret_cast<sockaddr *>(&to), sizeof to));
        // One thread can connect first and accept afterwards, because the kernel completes the TCP
        // connection for a listening socket before accept is called.
        const int sfd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(sfd, 0);
        // The timeouts turn a handshake or read that gets stuck into a failure after ten seconds,
        // where a blocking socket could hang the whole run.
        set_io_timeout(cfd, 10000);
        set_io_timeout(sfd, 10000);
        void *client = nullptr, *server = nullptr;
        handshake_pair(cctx, sctx, cfd, sfd, &client, &server);
        ASSERT_NE(nullptr, client);
        ASSERT_NE(nullptr, server);
        ASSERT_TRUE(send_all(client, "over ::1"));
        EXPECT_EQ("over ::1", recv_count(server, 8));
        ASSERT_TRUE(send_all(server, "and back"));
        EXPECT_EQ("and back", recv_count(client, 8));
        ssl_close(client);
        ssl_close(server);
        close(cfd);
        close(sfd);
    }
    {
        // The second half reuses the listener and the server context. s_client checks the chain
        // and the host name itself and ends the connection on an error, so a completed exchange
        // also shows that the certificate was accepted over IPv6.
        ChildProcess client({"openssl", "s_client", "-connect", "[::1]:" + std::to_string(port),
                             "-quiet", "-CAfile", certs().cert("ca"), "-verify_return_error",
                             "-verify_hostname", "localhost"});
        ASSERT_TRUE(client.started());
        pollfd p{listener, POLLIN, 0};
        // Waits at most ten seconds for the child to connect. accept4 alone would block for good
        // if s_client had failed to start its connection.
        ASSERT_EQ(1, poll(&p, 1, 10000));
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(fd, 0);
        set_io_timeout(fd, 10000);
        void *h = ssl_accept(sctx, fd);
        ASSERT_NE(nullptr, h) << client.error_text();
        const std::string down = text_lines(10, 5);
        ASSERT_TRUE(send_all(h, down));
        EXPECT_EQ(down, client.read_count(down.size(), 10000));
        EXPECT_EQ(0, ssl_close(h));
        close(fd);
    }
    close(listener);
    ssl_destroy(cctx);
    ssl_destroy(sctx);
}

// The library's client against openssl s_server restricted to one version.
class TlsWithSServer : public Tls, public ::testing::WithParamInterface<const char *> {};

TEST_P(TlsWithSServer, ConnectsMovesDataAndVerifiesTheServer) {
    int port = 0;
    // With -rev, s_server sends every line back with its characters reversed, which is what
    // reverse_lines predicts. -naccept 1 makes it finish after this one connection, and the test
    // parameter limits it to one protocol version.
    auto server = start_s_server({"-cert", certs().cert("server"), "-key", certs().key("server"),
                                  "-rev", "-naccept", "1", GetParam()},
                                 &port);
    ASSERT_NE(0, port) << server->error_text();
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    set_io_timeout(fd, 10000);
    void *ctx = ssl_create(0);
    ASSERT_NE(nullptr, ctx);
    void *h = ssl_connect(ctx, fd);
    ASSERT_NE(nullptr, h) << server->error_text();

    const std::string text = text_lines(40, 3);
    ASSERT_TRUE(send_all(h, text));
    // Reversing keeps the length, so exactly as many bytes return as were sent. The 40 lines ask
    // for 36860 pattern bytes and add 40 newlines, more than two full TLS records of 16384 bytes,
    // so both directions have to put several records together.
    EXPECT_EQ(reverse_lines(text), recv_count(h, text.size()));
    EXPECT_EQ(0, ssl_verify_cert(h, certs().subject("server").c_str(),
                                 certs().issuer("server").c_str()));
    EXPECT_EQ(0, ssl_close(h));
    close(fd);
    ssl_destroy(ctx);
}

// "-tls1_2" -> Tls12: names gtest takes, shown in ctest's list.
static std::string tls_version_name(const ::testing::TestParamInfo<const char *> &info) {
    // gtest allows only letters, digits and underscores in these names, so the option cannot be
    // used as it is. The leading dash and the rest are dropped and "-tls1_3" becomes "Tls13". The
    // values must stay distinct in their digits, as gtest refuses duplicate names.
    std::string name = "Tls";
    for (const char *c = info.param; *c; ++c)
        if (std::isdigit(static_cast<unsigned char>(*c))) name += *c;
    return name;
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsWithSServer, ::testing::Values("-tls1_2", "-tls1_3"),
                         tls_version_name);

// The library's server against openssl s_client, which checks our chain.
class TlsWithSClient : public Tls, public ::testing::WithParamInterface<const char *> {};

TEST_P(TlsWithSClient, AcceptsAndMovesDataBothWays) {
    void *ctx = server_ctx("server");
    ASSERT_NE(nullptr, ctx);
    // Already listening when the child starts, so s_client can connect before accept_one is
    // reached, and its port is known in time for the command line.
    Listener listener;
    // -quiet keeps session details out of the output, which is compared byte for byte below. It
    // also stops s_client from obeying lines that begin with a command letter such as Q or R,
    // which text_lines can produce.
    ChildProcess client({"openssl", "s_client", "-connect",
                         "127.0.0.1:" + std::to_string(listener.port()), "-quiet", "-CAfile",
                         certs().cert("ca"), "-verify_return_error", "-verify_hostname",
                         "localhost", GetParam()});
    ASSERT_TRUE(client.started());
    int fd = listener.accept_one(10000);
    ASSERT_GE(fd, 0);
    set_io_timeout(fd, 10000);
    void *h = ssl_accept(ctx, fd);
    ASSERT_NE(nullptr, h) << client.error_text();

    const std::string up = text_lines(20, 11);
    ASSERT_TRUE(client.write_stdin(up));
    // Each direction is read to its full length before the next one begins, so a lost or repeated
    // byte shows up in the direction that caused it.
    EXPECT_EQ(up, recv_count(h, up.size()));
    const std::string down = text_lines(30, 12);
    ASSERT_TRUE(send_all(h, down));
    EXPECT_EQ(down, client.read_count(down.size(), 10000));
    // s_client was not asked for a certificate: nothing to compare.
    EXPECT_EQ(-1, ssl_verify_cert(h, certs().subject("server").c_str(),
                                  certs().issuer("server").c_str()));
    EXPECT_EQ(0, ssl_close(h));
    close(fd);
    ssl_destroy(ctx);
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsWithSClient, ::testing::Values("-tls1_2", "-tls1_3"),
                         tls_version_name);

// A failed handshake writes three lines in order and leaves code 54.
TEST_F(Tls, FailedHandshakesWriteThreeLinesAndCode54) {
    struct Case {
        const char *what;
        bool client;  // the library takes the client side
        const char *peer_bytes;
    } cases[] = {
        {"client against a plain text server", true, "220 plain text service ready\r\n"},
        {"server against a plain HTTP client", false, "GET / HTTP/1.0\r\n\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int mine = -1, peer = -1;
        ASSERT_TRUE(tcp_pair(&mine, &peer));
        void *ctx = c.client ? ssl_create(0) : server_ctx("server");
        ASSERT_NE(nullptr, ctx);
        // The bytes are in the socket before the handshake starts, so one thread is enough: the
        // library finds an answer that is not TLS waiting for it.
        ASSERT_EQ(static_cast<ssize_t>(strlen(c.peer_bytes)),
                  send(peer, c.peer_bytes, strlen(c.peer_bytes), MSG_NOSIGNAL));
        // Ends the peer's stream after the plain bytes. If the library wanted more input it would
        // meet the end of the stream and not wait on a silent peer.
        shutdown(peer, SHUT_WR);
        SetLastDetailError(7, 8, 9);
        LogCapture log;
        void *h = c.client ? ssl_connect(ctx, mine) : ssl_accept(ctx, mine);
        EXPECT_EQ(nullptr, h);
        auto lines = error_lines(log);
        const std::string step = c.client ? "SSL_connect" : "SSL_accept";
        const std::string function = c.client ? "ssl_socket::ssl_connect" : "ssl_socket::ssl_accept";
        ASSERT_EQ(3u, lines.size()) << log.text();
        for (const auto &l : lines) EXPECT_EQ(function, log_function(l));
        // find giving 0 means the line begins with this text. The first two lines differ only in
        // "failed." and "failed!", so the punctuation is part of the check. The size comparisons
        // then ask that something follows the colon, without fixing wording that belongs to
        // OpenSSL.
        EXPECT_EQ(0u, log_message(lines[0]).find(step + " failed. Error:")) << lines[0];
        EXPECT_GT(log_message(lines[0]).size(), (step + " failed. Error:").size())
            << "names the handshake state";
        EXPECT_EQ(0u, log_message(lines[1]).find(step + " failed! Error:")) << lines[1];
        EXPECT_GT(log_message(lines[1]).size(), (step + " failed! Error:").size())
            << "names the reason";
        EXPECT_EQ(0u, log_message(lines[2]).find(step + " failed! socket err:")) << lines[2];
        // Only the code is compared. The OpenSSL and system fields are left open here, as is the
        // text after "socket err:".
        EXPECT_EQ(54, detail_error().code);
        if (h != nullptr) ssl_close(h);
        ERR_clear_error();
        close(mine);
        close(peer);
        ssl_destroy(ctx);
    }
}

TEST_F(Tls, ZeroLengthsAreParameterErrorsOfTheMembers) {
    SelfPair p(server_ctx("server"));
    ASSERT_TRUE(p.ok());
    char buf[16] = {0};
    SetLastDetailError(7, 8, 9);
    LogCapture log;
    EXPECT_EQ(-1, ssl_send(p.client, buf, 0));
    EXPECT_EQ(-1, ssl_send(p.client, nullptr, 5));
    EXPECT_EQ(-1, ssl_recv(p.client, buf, 0));
    EXPECT_EQ(-1, ssl_recv(p.client, nullptr, 5));
    auto lines = error_lines(log);
    ASSERT_EQ(4u, lines.size()) << log.text();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ("ssl_socket::ssl_send", log_function(lines[i]));
        EXPECT_EQ("ssl_send parameter error", log_message(lines[i]));
        EXPECT_EQ("ssl_socket::ssl_recv", log_function(lines[i + 2]));
        EXPECT_EQ("ssl_recv parameter error", log_message(lines[i + 2]));
    }
    EXPECT_EQ((Detail{7, 8, 9}), detail_error());
    // The connection still works.
    ASSERT_TRUE(send_all(p.client, "ping"));
    EXPECT_EQ("ping", recv_count(p.server, 4));
}

TEST_F(Tls, NonBlockingReadWithNothingWaitingGivesZeroQuietly) {
    SelfPair p(server_ctx("server"));
    ASSERT_TRUE(p.ok());
    // Only the client's end is non-blocking. The server's writes further down still block as
    // usual.
    set_nonblocking(p.cfd, true);
    char buf[64];
    SetLastDetailError(7, 8, 9);
    LogCapture log;
    // Zero means nothing to read yet and must stay apart from -1, which a closed connection gives.
    // Hence no error line and an untouched detail error.
    EXPECT_EQ(0, ssl_recv(p.client, buf, sizeof buf));
    EXPECT_TRUE(error_lines(log).empty()) << log.text();
    EXPECT_EQ((Detail{7, 8, 9}), detail_error());
    log.stop();
    const std::string data = pattern_bytes(5000, 4);
    ASSERT_TRUE(send_all(p.server, data));
    // The socket is still non-blocking here, so reads may again give zero between arrivals. The
    // 5000 bytes must come through whole in spite of that and of the earlier empty read.
    EXPECT_EQ(data, recv_count(p.client, data.size()));
}

// A host that serves many connections on one thread: what a close meets (a
// peer gone, a connection still in its handshake) is not left on the
// thread's queue, where the next connection's read would take it as its own.
TEST_F(Tls, CloseLeavesTheQueueEmpty) {
    SelfPair p(server_ctx("server"));
    ASSERT_TRUE(p.ok());
    ::shutdown(p.sfd, SHUT_RDWR);
    // Puts an entry on the queue by hand, in the place of one that work on another connection left
    // there. Together with the socket shut down above, the close has both an old entry and a
    // departed peer to deal with.
    ERR_raise(ERR_LIB_SSL, SSL_R_SHUTDOWN_WHILE_IN_INIT);
    ASSERT_EQ(0, ssl_close(p.client));
    // The handle is gone after ssl_close, and SelfPair's destructor would close it again if the
    // pointer stayed set.
    p.client = nullptr;
    EXPECT_EQ(0u, ERR_peek_error());
}

TEST_F(Tls, CloseAlertEndsReadsAndCloseLeavesTheSocketUsable) {
    SelfPair p(server_ctx("server"));
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(0, ssl_close(p.client));
    p.client = nullptr;
    // The caller's socket is still open and carries plain bytes.
    ASSERT_NE(-1, fcntl(p.cfd, F_GETFD));
    // These bytes follow the close alert in the same TCP stream. They show that the socket
    // outlives the TLS connection, and they give the server something it must not read as TLS.
    ASSERT_EQ(5, send(p.cfd, "plain", 5, MSG_NOSIGNAL));

    char buf[64];
    LogCapture log;
    EXPECT_EQ(-1, ssl_recv(p.server, buf, sizeof buf));
    auto lines = error_lines(log);
    ASSERT_EQ(1u, lines.size()) << log.text();
    EXPECT_EQ("ssl_socket::ssl_recv", log_function(lines[0]));
    // SSL error 6 is SSL_ERROR_ZERO_RETURN, OpenSSL's report of a proper close by the peer. The
    // library still gives -1 with code 56 for it, because zero is its answer for nothing waiting.
    EXPECT_EQ("SSL_read Error.SSL_read return:0, SSL error:6", log_message(lines[0]));
    EXPECT_EQ(56, detail_error().code);
    // The read stopped at the close alert: the plain bytes are still there.
    ssize_t n = recv(p.sfd, buf, sizeof buf, 0);
    // A failed recv gives -1, which would turn into a huge length for the string. It is read as an
    // empty one, so the comparison fails cleanly.
    EXPECT_EQ("plain", std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
}

namespace {

// Exits 0 when a peer that went away only ever gave -1 and never a signal.
// Runs in a child process: a SIGPIPE kills only the child.
void write_to_departed_peer(bool reset_first) {
    // The exit code names the step that failed: 3 the signal state, 4 the connection set-up, 5 the
    // close after a reset, 6 no failing send, 7 a wrong detail error, 8 a later send that did not
    // give -1, and 9 the last close.
    struct sigaction sa;
    sigset_t blocked;
    // The proof holds only if SIGPIPE would really kill this process. With the signal ignored or
    // blocked on entry, a library that raises it would pass unnoticed, so the child refuses to
    // run.
    if (sigaction(SIGPIPE, nullptr, &sa) != 0 || sa.sa_handler != SIG_DFL) _exit(3);
    // With a null set pthread_sigmask changes nothing and only reports the current mask.
    if (pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0 || sigismember(&blocked, SIGPIPE))
        _exit(3);
    void *cctx = ssl_create(0);
    void *sctx = ssl_create(1);
    if (ssl_set_cert(sctx, g_certs->cert("server").c_str(), 1, g_certs->key("server").c_str(),
                     1) != 0)
        _exit(4);
    int cfd, sfd;
    void *client = nullptr, *server = nullptr;
    if (!tcp_pair(&cfd, &sfd)) _exit(4);
    handshake_pair(cctx, sctx, cfd, sfd, &client, &server);
    if (client == nullptr || server == nullptr) _exit(4);
    ssl_close(server);
    if (reset_first) {
        // Linger switched on with a time of zero makes close send a reset in place of the normal
        // end of stream.
        linger l{1, 0};
        setsockopt(sfd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    close(sfd);
    if (reset_first) {
        // Take the reset as the pending error so the next write is the one
        // that would raise the signal.
        pollfd pf{cfd, POLLIN, 0};
        poll(&pf, 1, 5000);
        char b[256];
        // Reads off what the server had sent until recv reports the end or an error, with ten
        // reads as the limit. MSG_DONTWAIT keeps the loop from blocking when nothing is there.
        for (int i = 0; i < 10 && recv(cfd, b, sizeof b, MSG_DONTWAIT) > 0; ++i) {
        }
        // The close alert of ssl_close is a write too.
        if (ssl_close(client) != 0) _exit(5);
        _exit(0);
    }
    const std::string data(1000, 'x');
    int result = 0, calls = 0;
    // The first sends after the peer left can still succeed, because the kernel takes the bytes
    // before the peer's reset comes back. The loop therefore retries with 5 ms pauses, up to 200
    // times or about a second, until one send fails.
    for (; calls < 200; ++calls) {
        result = ssl_send(client, data.data(), static_cast<int>(data.size()));
        if (result < 0) break;
        usleep(5000);
    }
    if (result != -1) _exit(6);
    Detail d = detail_error();
    // Either system error is right: which one the write meets depends on whether the reset is
    // still pending or was already taken.
    if (d.code != 55 || d.ssl != SSL_ERROR_SYSCALL || (d.sys != EPIPE && d.sys != ECONNRESET))
        _exit(7);
    // Once the connection has failed, further sends must go on giving -1, and none of them may
    // raise the signal either.
    for (int i = 0; i < 20; ++i)
        if (ssl_send(client, data.data(), static_cast<int>(data.size())) != -1) _exit(8);
    if (ssl_close(client) != 0) _exit(9);
    _exit(0);
}

}  // namespace

TEST_F(Tls, WritesToAPeerThatLeftNeverRaiseSigpipe) {
    // A child killed by SIGPIPE has not exited with a code at all, so ExitedWithCode(0) fails for
    // a signal as well as for the codes 3 to 9.
    EXPECT_EXIT(write_to_departed_peer(false), ::testing::ExitedWithCode(0), "");
}

TEST_F(Tls, CloseAlertToAResetPeerRaisesNoSigpipe) {
    EXPECT_EXIT(write_to_departed_peer(true), ::testing::ExitedWithCode(0), "");
}

TEST_F(Tls, VerifyCertNeedsMatchingNamesAndATrustedChain) {
    // Two conditions are tried apart. The wrong names go with a certificate that has a trusted
    // chain, and the "forged" and "self" cases give the right names for certificates without one.
    // Only the case that meets both returns 0.
    struct Case {
        const char *what;
        const char *server_cert;
        std::string subject, issuer;
        int result;
    } cases[] = {
        {"names of a CA-signed certificate", "server", certs().subject("server"),
         certs().issuer("server"), 0},
        {"different issuer", "server", certs().subject("server"), certs().subject("server"), -1},
        {"different subject", "server", certs().issuer("server"), certs().issuer("server"), -1},
        {"issuer differs in case", "server", certs().subject("server"),
         "/C=CN/O=Sealwire Test/CN=sealwire test ca", -1},
        {"names copied into a certificate of another key", "forged", certs().subject("server"),
         certs().issuer("server"), -1},
        {"self-signed certificate with its own names", "self", certs().subject("self"),
         certs().issuer("self"), -1},
    };
    // The forged case proves something only while its names equal the real ones. If they drifted
    // apart, the name comparison would refuse it and the chain check would go untested.
    ASSERT_EQ(certs().subject("server"), certs().subject("forged"));
    ASSERT_EQ(certs().issuer("server"), certs().issuer("forged"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SelfPair p(server_ctx(c.server_cert));
        ASSERT_TRUE(p.ok()) << "the handshake itself does not depend on trust";
        SetLastDetailError(7, 8, 9);
        LogCapture log;
        EXPECT_EQ(c.result, ssl_verify_cert(p.client, c.subject.c_str(), c.issuer.c_str()));
        // A refusal is an ordinary answer, not an error: it writes no line and leaves the detail
        // error alone.
        EXPECT_TRUE(error_lines(log).empty()) << log.text();
        EXPECT_EQ((Detail{7, 8, 9}), detail_error());
        // The server side never has a peer certificate.
        EXPECT_EQ(-1, ssl_verify_cert(p.server, c.subject.c_str(), c.issuer.c_str()));
    }
}

TEST_F(Tls, VerifyCertComparesWholeLongNamesAndRefusesEveryPrefix) {
    const std::string subject = certs().subject("long"), issuer = certs().issuer("long");
    // The names must be clearly longer than 255 characters, or the cut made at 255 below would not
    // be a real prefix that a short buffer could produce.
    ASSERT_GT(subject.size(), 290u);
    ASSERT_GT(issuer.size(), 290u);
    // The client context trusts the long-named CA too.
    setenv("SSL_CERT_FILE", certs().file("ca_and_long_ca.pem").c_str(), 1);
    SelfPair p(server_ctx("long"));
    // The trust store was read when SelfPair made its client context, so the variable can go back
    // at once. It is restored before the ASSERT, which could leave the test and pass the wider
    // trust on to later tests.
    setenv("SSL_CERT_FILE", certs().cert("ca").c_str(), 1);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(0, ssl_verify_cert(p.client, subject.c_str(), issuer.c_str()));
    // Each name cut before any of its components, and after 255 characters
    // (what a 256-byte buffer holds).
    auto prefixes = [](const std::string &name) {
        std::vector<std::string> out{name.substr(0, 255), name.substr(0, name.size() - 1)};
        // Starts at 1 to pass over the leading slash, which would give an empty prefix. For
        // "/C=CN/O=X" the cut at the second slash gives "/C=CN".
        for (size_t i = 1; i < name.size(); ++i)
            if (name[i] == '/') out.push_back(name.substr(0, i));
        return out;
    };
    for (const std::string &cut : prefixes(subject)) {
        SCOPED_TRACE("subject " + cut);
        EXPECT_EQ(-1, ssl_verify_cert(p.client, cut.c_str(), issuer.c_str()));
    }
    for (const std::string &cut : prefixes(issuer)) {
        SCOPED_TRACE("issuer " + cut);
        EXPECT_EQ(-1, ssl_verify_cert(p.client, subject.c_str(), cut.c_str()));
    }
}

// openssl s_client trusting only the root accepts a server whose certificate
// comes from an intermediate CA when the PEM file holds the chain; a DER file
// is the leaf alone, and the client refuses it.
TEST_F(Tls, PemCertificateFileSendsItsChain) {
    struct Case {
        const char *what;
        std::string cert;
        int type;
        bool accepted;
    } cases[] = {
        {"PEM leaf and intermediate", certs().cert("via_inter"), SSL_FILETYPE_PEM, true},
        {"DER leaf", certs().file("via_inter.der"), SSL_FILETYPE_ASN1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        void *ctx = ssl_create(1);
        ASSERT_NE(nullptr, ctx);
        // Only the certificate's format varies. The key is read from the same PEM file in both
        // cases, so the chain is the one difference the client sees.
        ASSERT_EQ(0, ssl_set_cert(ctx, c.cert.c_str(), c.type, certs().key("via_inter").c_str(),
                                  SSL_FILETYPE_PEM));
        Listener listener;
        ChildProcess client({"openssl", "s_client", "-connect",
                             "127.0.0.1:" + std::to_string(listener.port()), "-quiet", "-CAfile",
                             certs().cert("ca"), "-verify_return_error", "-verify_hostname",
                             "localhost"});
        ASSERT_TRUE(client.started());
        int fd = listener.accept_one(10000);
        ASSERT_GE(fd, 0);
        set_io_timeout(fd, 10000);
        LogCapture quiet;  // the refused handshake logs its failure
        void *h = ssl_accept(ctx, fd);
        quiet.stop();
        if (c.accepted) {
            ASSERT_NE(nullptr, h) << client.error_text();
            ASSERT_TRUE(send_all(h, "chain ok\n"));
            EXPECT_EQ("chain ok\n", client.read_count(9, 10000));
            EXPECT_EQ(0, ssl_close(h));
        } else {
            EXPECT_EQ(nullptr, h);
            // An exit code other than zero shows that s_client itself gave up, so the null handle
            // on the server's side is not the only evidence.
            EXPECT_NE(0, client.wait_exit(10000)) << "the client refused the chain";
        }
        close(fd);
        ssl_destroy(ctx);
    }
    // The library's own client, trusting only the root, verifies it too.
    SelfPair p(server_ctx("via_inter"));
    // server_ctx loads the PEM form here, so the intermediate certificate is sent along and this
    // client can build the chain from the leaf to its root.
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(0, ssl_verify_cert(p.client, certs().subject("via_inter").c_str(),
                                 certs().issuer("via_inter").c_str()));
}

TEST_F(Tls, VerifyCertWithoutNamesIsAParameterError) {
    SelfPair p(server_ctx("server"));
    ASSERT_TRUE(p.ok());
    const std::string subject = certs().subject("server"), issuer = certs().issuer("server");
    const char *pairs[][2] = {{nullptr, issuer.c_str()}, {subject.c_str(), nullptr}};
    for (auto &names : pairs) {
        LogCapture log;
        EXPECT_EQ(-1, ssl_verify_cert(p.client, names[0], names[1]));
        auto lines = error_lines(log);
        ASSERT_EQ(1u, lines.size()) << log.text();
        EXPECT_EQ("ssl_verify_cert", log_function(lines[0]));
        EXPECT_EQ("ssl_verify_cert parameter error", log_message(lines[0]));
    }
    // The refused calls must not have spoilt the connection or its peer certificate.
    EXPECT_EQ(0, ssl_verify_cert(p.client, subject.c_str(), issuer.c_str()));
}

// Client certificates for a server that asks: one its CA signed, and a
// look-alike with the same names from another CA.
class ClientCerts {
public:
    // The extension file has to be written first, since both signing calls read it. Key, subject
    // and extensions are made the same way for the two certificates, so the signing CA is what
    // tells them apart.
    ClientCerts() {
        write_file(dir_.file("client.ext"),
                   "basicConstraints=critical,CA:FALSE\nextendedKeyUsage=clientAuth\n");
        make_signed(file("host.key"), file("host.pem"), kSubject, g_certs->cert("ca"),
                    g_certs->key("ca"), file("client.ext"));
        make_signed(file("stranger.key"), file("stranger.pem"), kSubject,
                    g_certs->cert("fake_ca"), g_certs->key("fake_ca"), file("client.ext"));
    }
    std::string file(const std::string &name) const { return dir_.file(name); }
    // Written in the slash form that ssl_get_peer_subject returns, because the tests compare the
    // two as plain text.
    static constexpr const char *kSubject = "/C=CN/O=Sealwire Host/CN=host-7";

private:
    // Owns the files. Contexts are loaded from them by path, so the object must live until the
    // last client_ctx_with call.
    TempDir dir_;
};

// A client context presenting the named certificate ("" none).
void *client_ctx_with(const ClientCerts &k, const std::string &name) {
    // The caller owns the context. Null means that the create or the load failed, which is kept
    // apart from an empty name: that gives a working context that presents no certificate.
    void *ctx = ssl_create(0);
    if (ctx != nullptr && !name.empty() &&
        ssl_set_cert(ctx, k.file(name + ".pem").c_str(), SSL_FILETYPE_PEM,
                     k.file(name + ".key").c_str(), SSL_FILETYPE_PEM) != 0) {
        ssl_destroy(ctx);
        return nullptr;
    }
    return ctx;
}

// A second ssl_set_client_ca replaces the first: its CA alone is trusted.
TEST_F(Tls, ClientCaAcceptsOnlyClientsWithACertificateItSigned) {
    const ClientCerts k;
    // The last two rows show the replacement: after the second call "host", signed by ca, is
    // refused, while "stranger", signed by fake_ca, gets through. The accepted branch passes ca's
    // subject as the issuer for both, so it relies on the two CAs bearing the same name.
    struct Case {
        const char *client_cert;  // "" none
        const char *then_ca;      // a second call's CA; "" none
        bool accepted;
    } cases[] = {{"host", "", true},          {"", "", false},
                 {"stranger", "", false},     {"host", "fake_ca", false},
                 {"stranger", "fake_ca", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(*c.client_cert ? c.client_cert : "no certificate") + ", then " +
                     c.then_ca);
        void *sctx = server_ctx("server");
        ASSERT_NE(nullptr, sctx);
        ASSERT_EQ(0, ssl_set_client_ca(sctx, certs().cert("ca").c_str()));
        if (*c.then_ca) {
            ASSERT_EQ(0, ssl_set_client_ca(sctx, certs().cert(c.then_ca).c_str()));
        }
        void *cctx = client_ctx_with(k, c.client_cert);
        ASSERT_NE(nullptr, cctx);
        int cfd = -1, sfd = -1;
        ASSERT_TRUE(tcp_pair(&cfd, &sfd));
        set_io_timeout(cfd, 10000);
        set_io_timeout(sfd, 10000);
        void *client = nullptr, *server = nullptr;
        LogCapture quiet;  // a refused handshake logs its failure
        handshake_pair(cctx, sctx, cfd, sfd, &client, &server);
        quiet.stop();
        if (c.accepted) {
            ASSERT_NE(nullptr, server);
            ASSERT_NE(nullptr, client);
            char name[256];
            ASSERT_EQ(0, ssl_get_peer_subject(server, name, sizeof name));
            EXPECT_STREQ(ClientCerts::kSubject, name);
            // The form ssl_verify_cert compares, and the chain verified.
            EXPECT_EQ(0, ssl_verify_cert(server, name, certs().subject("ca").c_str()));
            ASSERT_TRUE(send_all(client, "ping"));
            EXPECT_EQ("ping", recv_count(server, 4));
        } else {
            // The server's side decides, so its handle must be null in each refused case. The
            // client's handle may go either way.
            EXPECT_EQ(nullptr, server);
            // TLS 1.3: the client may have finished before the refusal came;
            // its first read then gets the alert.
            char b[4];
            if (client != nullptr) {
                EXPECT_EQ(-1, ssl_recv(client, b, sizeof b));
            }
        }
        if (client != nullptr) ssl_close(client);
        if (server != nullptr) ssl_close(server);
        close(cfd);
        close(sfd);
        ssl_destroy(cctx);
        ssl_destroy(sctx);
    }
}

TEST_F(Tls, ClientCaRefusalsLeaveTheContextAsItWas) {
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_TRUE(make_fifo(fifo));
    void *client_side = ssl_create(0);
    ASSERT_NE(nullptr, client_side);
    // The FIFO, the directory and the missing file are refused as parameters, with a log line. A
    // readable file that holds no certificate gets no line, only an OpenSSL reason on the queue.
    struct Case {
        const char *what;
        bool client_context;
        // A std::string cannot hold a null pointer, so "-" marks that case and is turned into
        // nullptr at the call.
        std::string file;  // "-" for a null pointer
        bool parameter_error;
    } cases[] = {
        {"a client context", true, certs().cert("ca"), true},
        {"no file name", false, "-", true},
        {"a missing file", false, dir.file("missing.pem"), true},
        {"a directory", false, dir.path(), true},
        {"a FIFO", false, fifo, true},
        {"a file without a certificate", false, certs().key("ca"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        void *sctx = server_ctx("server");
        ASSERT_NE(nullptr, sctx);
        LogCapture log;
        int rc = 0;
        bool queued = false;  // the call may run on another thread: its queue
        EXPECT_TRUE(returns_without_waiting_on_fifo(fifo, [&] {
            rc = ssl_set_client_ca(c.client_context ? client_side : sctx,
                                   c.file == "-" ? nullptr : c.file.c_str());
            // Read and cleared within the callback, on the thread that made the call. Clearing
            // also keeps this reason out of the handshake that follows.
            queued = ERR_peek_error() != 0;
            ERR_clear_error();
        }));
        EXPECT_EQ(-1, rc);
        auto lines = error_lines(log);
        if (c.parameter_error) {
            ASSERT_EQ(1u, lines.size()) << log.text();
            EXPECT_EQ("ssl_set_client_ca", log_function(lines[0]));
            EXPECT_EQ("ssl_set_client_ca parameter error", log_message(lines[0]));
        } else {
            EXPECT_TRUE(lines.empty()) << log.text();
            EXPECT_TRUE(queued) << "the reason is queued";
        }
        // Still a server that asks for nothing: a client without a
        // certificate gets through, and there is no subject to hand out.
        SelfPair p(sctx);
        ASSERT_TRUE(p.ok());
        // The text put in beforehand must be gone afterwards: without a peer certificate the call
        // returns -1 and still leaves an empty string, so a caller that ignores the result does
        // not read old bytes.
        char name[256] = "untouched";
        LogCapture quiet;
        EXPECT_EQ(-1, ssl_get_peer_subject(p.server, name, sizeof name));
        EXPECT_STREQ("", name);
        EXPECT_TRUE(error_lines(quiet).empty()) << quiet.text();
    }
    // Only the shared client context is left to destroy. Each pass handed its server context to a
    // SelfPair, whose destructor destroyed it.
    ssl_destroy(client_side);
}

TEST_F(Tls, PeerSubjectIsWholeOrNothing) {
    SelfPair p(server_ctx("long"));
    ASSERT_TRUE(p.ok());
    const std::string subject = certs().subject("long");
    ASSERT_GT(subject.size(), 290u);
    std::vector<char> room(subject.size() + 1, 'x');
    // A name of n characters needs n + 1 bytes. That size is the smallest that works; with n bytes
    // the name would fit but not its closing zero, and the call must give nothing rather than a
    // shortened name.
    struct Case {
        int buf_len;
        int result;
        std::string text;
    } cases[] = {
        {static_cast<int>(subject.size() + 1), 0, subject},
        {static_cast<int>(subject.size()), -1, ""},  // no room for the zero
        {1, -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.buf_len);
        // Filled afresh so that an empty result can come only from a zero written by this call,
        // not from the case before.
        std::fill(room.begin(), room.end(), 'x');
        EXPECT_EQ(c.result, ssl_get_peer_subject(p.client, room.data(), c.buf_len));
        EXPECT_EQ(c.text, std::string(room.data()));
    }
    // No room at all, or none to write to: parameter errors.
    for (int len : {0, -1}) {
        // A length of 0 or less leaves no place even for the empty string, so it is logged as a
        // parameter error, while a buffer that is merely too short is refused without that line
        // being tested.
        LogCapture log;
        EXPECT_EQ(-1, ssl_get_peer_subject(p.client, room.data(), len));
        auto lines = error_lines(log);
        ASSERT_EQ(1u, lines.size()) << log.text();
        EXPECT_EQ("ssl_get_peer_subject parameter error", log_message(lines[0]));
    }
    LogCapture log;
    EXPECT_EQ(-1, ssl_get_peer_subject(p.client, nullptr, 10));
    EXPECT_EQ(1u, error_lines(log).size()) << log.text();
}

// Handshakes and echoed data on 16 client threads with 16 server threads.
TEST_F(Tls, SixteenThreadsHandshakeAndMoveDataAtOnce) {
    void *cctx = ssl_create(0);
    void *sctx = server_ctx("server");
    ASSERT_NE(nullptr, cctx);
    ASSERT_NE(nullptr, sctx);
    constexpr int kThreads = 16, kRounds = 3;
    // A starting gate: every worker counts itself in and then spins until all 16 have done so,
    // which makes the first handshakes overlap. The ten-second limit lets the rest go on if a
    // thread is late.
    std::atomic<int> ready{0};
    std::atomic<int> good_rounds{0};
    // One element per thread, each written only by its own worker and read after the joins, so no
    // lock is needed.
    std::vector<std::string> failures(kThreads);
    LogCapture quiet;  // servers log the clients' close alerts
    auto worker = [&](int t) {
        ready.fetch_add(1);
        const long long start = steady_ms();
        while (ready.load() < kThreads && steady_ms() - start < 10000) std::this_thread::yield();
        for (int round = 0; round < kRounds; ++round) {
            int cfd, sfd;
            if (!tcp_pair(&cfd, &sfd)) {
                failures[t] = "pair";
                return;
            }
            // Size and seed differ for each thread and round: thread 15 in round 2 sends 63002
            // bytes with seed 468. Data that crossed over from another connection would therefore
            // not compare equal.
            const std::string data = pattern_bytes(48000 + t * 1000 + round, t * 31 + round + 1);
            // Serves one connection of this round and sends back what it reads. It stops when the
            // client's close makes ssl_recv fail, or when the 20-second deadline has passed
            // between two reads.
            std::thread echo([&] {
                void *s = ssl_accept(sctx, sfd);
                if (s == nullptr) return;
                char buf[8192];
                const long long deadline = steady_ms() + 20000;
                while (steady_ms() < deadline) {
                    int n = ssl_recv(s, buf, sizeof buf);
                    if (n < 0 || !send_all(s, std::string(buf, static_cast<size_t>(n)))) break;
                }
                ssl_close(s);
            });
            void *c = ssl_connect(cctx, cfd);
            if (c == nullptr) {
                failures[t] = "connect";
            } else {
                std::string back;
                // Chunk sizes run 1, 9, 25, 57 and so on up to 4089 and 8185. The next would be
                // 16377, over 9000, so they start again at 1. This mixes tiny records with ones
                // that nearly fill the echo's 8192-byte buffer.
                size_t done = 0, chunk = 1;
                while (done < data.size()) {
                    size_t n = std::min(chunk, data.size() - done);
                    if (!send_all(c, data.substr(done, n))) break;
                    // Each chunk is read back before the next is sent, so the two sides never both
                    // sit in a write with full buffers. A failed send leaves the loop early, and
                    // the shorter result then shows as differing data.
                    back += recv_count(c, n);
                    done += n;
                    chunk = chunk * 2 + 7 > 9000 ? 1 : chunk * 2 + 7;
                }
                if (back == data) good_rounds.fetch_add(1);
                else failures[t] = "data differs in round " + std::to_string(round);
                ssl_close(c);
            }
            // The echo thread still uses sfd until it ends. Closing first would free the number
            // for a socket of another worker, and the echo would then work on the wrong
            // connection.
            echo.join();
            close(cfd);
            close(sfd);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
    for (auto &th : threads) th.join();
    quiet.stop();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ("", failures[t]) << "thread " << t;
    // 16 threads with 3 rounds make 48. The count backs up the messages above, since a worker that
    // stops early also leaves its remaining rounds uncounted.
    EXPECT_EQ(kThreads * kRounds, good_rounds.load());
    ssl_destroy(cctx);
    ssl_destroy(sctx);
}

namespace {

// In the child: one ssl_create that fails, and what it left.
void create_context_without_ciphers() {
    ssl_init();
    bool named = false;
    void *ctx = nullptr;
    int code = 0, ssl_err = 0, sys_err = 0;
    {
        // The capture lives only in this block, so it has ended before the result line goes to
        // stderr, where the parent looks for it.
        LogCapture log;
        ctx = ssl_create(0);
        ssl_get_detail_error(&code, &ssl_err, &sys_err);
        const char *reason = ERR_reason_error_string(static_cast<unsigned long>(ssl_err));
        // A zero code or one without a text counts as not named, which also keeps a null reason
        // out of the string. Otherwise the logged line must end in the very reason that the detail
        // error's OpenSSL field stands for.
        named = ssl_err != 0 && reason != nullptr &&
                has_message(log.lines(), std::string("SSL_CTX_new failed! Error:") + reason);
    }
    // The child cannot use the parent's assertions, so it reports its findings in one fixed line
    // that the parent matches. The queue is looked at here, after the detail error was read.
    std::fprintf(stderr, "made %d code %d named %d system %d queue %d\n", ctx != nullptr ? 1 : 0,
                 code, named ? 1 : 0, sys_err, ERR_peek_error() != 0 ? 1 : 0);
    std::exit(0);
}

}  // namespace

// An OpenSSL configuration that leaves only the null provider makes
// SSL_CTX_new fail ("library has no ciphers"). Run in a fresh process (the
// configuration is read at OpenSSL's start): the detail error keeps the
// entry that the log line names, and nothing stays queued.
TEST(TlsContextWithoutCiphers, DetailKeepsTheEntryTheLineNames) {
    // A plain TEST without the Tls fixture, so its set-up does not call ssl_init first. The child
    // makes that call itself once the configuration is in place.
    TempDir dir;
    const std::string conf = dir.file("null-provider.cnf");
    write_file(conf,
               "openssl_conf = conf_sect\n[conf_sect]\nproviders = prov_sect\n"
               "[prov_sect]\nnull = null_sect\n[null_sect]\nactivate = 1\n");
    const char *before = std::getenv("OPENSSL_CONF");
    // Copied because setenv may invalidate the text that getenv pointed to. Afterwards "before"
    // serves only to tell an unset variable from an empty one.
    const std::string saved = before != nullptr ? before : "";
    setenv("OPENSSL_CONF", conf.c_str(), 1);
    // This style starts the test program again for the child instead of only forking it. A plain
    // fork would inherit an OpenSSL that may already have read its configuration in an earlier
    // test.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(create_context_without_ciphers(), ::testing::ExitedWithCode(0),
                "made 0 code 51 named 1 system 0 queue 0\n");
    // Restored in both forms, set or unset, so that later children such as the openssl commands do
    // not start with the null provider alone.
    if (before != nullptr) {
        setenv("OPENSSL_CONF", saved.c_str(), 1);
    } else {
        unsetenv("OPENSSL_CONF");
    }
}
