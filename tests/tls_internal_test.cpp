// The connection and context classes below the exports: the member results
// the transport relies on, and what the exports cannot show.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/handle_registry.h"
#include "sealwire.h"
#include "test_support.h"
#include "tls/tls_context.h"
#include "tls/tls_connection.h"
#include "tls_conn.h"
#include "tls_support.h"

using namespace testsupport;

namespace {

TestCerts *g_certs = nullptr;

class TlsInternal : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (g_certs == nullptr) g_certs = new TestCerts;
        setenv("SSL_CERT_FILE", g_certs->cert("ca").c_str(), 1);
        ssl_init();
    }
    static void TearDownTestSuite() { ssl_uninit(); }
};

// A handshaken pair whose sides are the library's objects.
struct Pair {
    sw::TlsContext cctx, sctx;
    sw::TlsConnection client, server;
    int cfd = -1, sfd = -1;
    bool ok = false;
    Pair() {
        if (cctx.create(0) != 0 || sctx.create(1) != 0) return;
        if (SSL_CTX_use_certificate_file(sctx.ctx.get(), g_certs->cert("server").c_str(), 1) != 1 ||
            SSL_CTX_use_PrivateKey_file(sctx.ctx.get(), g_certs->key("server").c_str(), 1) != 1)
            return;
        if (!tcp_pair(&cfd, &sfd)) return;
        int sr = -1;
        std::thread t([&] { sr = server.accept(sctx.ctx.get(), sfd); });
        int cr = client.connect(cctx.ctx.get(), cfd);
        t.join();
        ok = cr == 0 && sr == 0;
    }
    ~Pair() {
        if (cfd >= 0) close(cfd);
        if (sfd >= 0) close(sfd);
    }
    // The server goes away without a close alert; reset: abortive close.
    void drop_server(bool reset) {
        server.ssl.reset();
        if (reset) {
            linger l{1, 0};
            setsockopt(sfd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        close(sfd);
        sfd = -1;
    }
};

// send_all and recv_count of tls_conn.h through the members: the exports
// take only the handles they gave out.
bool member_send_all(sw::TlsConnection &s, const std::string &data) {
    const long long deadline = steady_ms() + 10000;
    size_t done = 0;
    while (done < data.size() && steady_ms() < deadline) {
        const int n = s.write(data.data() + done, static_cast<int>(data.size() - done));
        if (n < 0) return false;
        done += static_cast<size_t>(n);
    }
    return done == data.size();
}
std::string member_recv_count(sw::TlsConnection &s, size_t count) {
    const long long deadline = steady_ms() + 10000;
    std::string got;
    char buf[256];
    while (got.size() < count && steady_ms() < deadline) {
        const size_t want = count - got.size() < sizeof buf ? count - got.size() : sizeof buf;
        const int n = s.read(buf, static_cast<int>(want));
        if (n < 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

std::vector<std::string> error_lines(LogCapture &log) {
    std::vector<std::string> out;
    for (const auto &l : log.lines())
        if (is_error_line(l)) out.push_back(l);
    return out;
}

}  // namespace

TEST_F(TlsInternal, ReadResultsByTheWayThePeerLeaves) {
    enum How { kCloseAlert, kReset, kCloseWithoutAlert };
    struct Case {
        const char *what;
        How how;
        int member_result;
        std::string message;
        int ssl_error;  // -1: checked below
        int sys_error;  // -1: not checked
    } cases[] = {
        {"close alert", kCloseAlert, -2, "SSL_read Error.SSL_read return:0, SSL error:6", 0, -1},
        {"connection reset", kReset, -1, "ret == -1 && ERR_get_error() == 0. syserr:104", 0,
         ECONNRESET},
        {"TCP close without alert", kCloseWithoutAlert, -1,
         "SSL_read Error.SSL_read return:0, SSL error:1", -1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Pair p;
        ASSERT_TRUE(p.ok);
        if (c.how == kCloseAlert) {
            SSL_shutdown(p.server.ssl.get());
        } else {
            p.drop_server(c.how == kReset);
        }
        ERR_clear_error();
        char buf[64];
        // The member keeps the close apart; the export folds it into -1.
        // The export takes the object as a handle it gave out.
        sw::register_handle(&p.client, sw::HandleKind::TlsConnection);
        for (int call = 0; call < 2; ++call) {
            LogCapture log;
            int r = call == 0 ? p.client.read(buf, sizeof buf)
                              : ssl_recv(&p.client, buf, sizeof buf);
            EXPECT_EQ(call == 0 ? c.member_result : -1, r);
            auto lines = error_lines(log);
            // A protocol failure also names the queue's entry.
            ASSERT_EQ(c.ssl_error >= 0 ? 1u : 2u, lines.size()) << log.text();
            EXPECT_EQ("ssl_socket::ssl_recv", log_function(lines[0]));
            EXPECT_EQ(c.message, log_message(lines[0]));
            Detail d = detail_error();
            EXPECT_EQ(56, d.code);
            if (c.ssl_error >= 0) {
                EXPECT_EQ(c.ssl_error, d.ssl);
            } else {
                EXPECT_EQ(SSL_R_UNEXPECTED_EOF_WHILE_READING,
                          ERR_GET_REASON(static_cast<unsigned long>(d.ssl)));
                EXPECT_EQ(std::string("SSL_read failed! Error:") +
                              ERR_reason_error_string(static_cast<unsigned long>(d.ssl)),
                          log_message(lines[1]));
                EXPECT_EQ(0, d.sys) << "no system call failed";
            }
            EXPECT_EQ(0u, ERR_peek_error()) << "nothing of this failure is left queued";
            if (c.sys_error >= 0) {
                EXPECT_EQ(c.sys_error, d.sys);
            }
            if (c.how != kCloseAlert) break;  // the second read of a dead socket differs
        }
        EXPECT_TRUE(sw::release_handle(&p.client, sw::HandleKind::TlsConnection));
    }
}

// A system-library entry left in the thread's error queue turns a read that
// would block into the SYSCALL case with a queue: four lines, read in order.
// A host that runs many connections on one thread: entries an earlier call
// left on the thread's queue do not turn a read or write that would block
// into a failure, and are not reported as its reason.
TEST_F(TlsInternal, EntriesLeftOnTheQueueDoNotFailAReadOrWrite) {
    Pair p;
    ASSERT_TRUE(p.ok);
    // Data behind the session tickets: reading it takes them in too, so the
    // next read finds nothing at all.
    ASSERT_TRUE(member_send_all(p.server, "x"));
    ASSERT_EQ("x", member_recv_count(p.client, 1));
    set_nonblocking(p.cfd, true);
    char buf[64];
    const auto leave_entries = [] {
        ERR_raise(ERR_LIB_SYS, ECONNREFUSED);
        ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
    };
    SetLastDetailError(7, 8, 9);
    LogCapture log;
    leave_entries();
    EXPECT_EQ(0, p.client.read(buf, sizeof buf)) << "nothing to read yet: no failure";
    leave_entries();
    EXPECT_EQ(4, p.client.write("ping", 4));
    EXPECT_TRUE(error_lines(log).empty()) << log.text();
    EXPECT_EQ((Detail{7, 8, 9}), detail_error());
    log.stop();
    EXPECT_EQ("ping", member_recv_count(p.server, 4));
}

TEST_F(TlsInternal, ContextsRefusePassPhrasesAndClientsLoadTrustWithoutEnforcingIt) {
    for (int mode : {0, 1}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        sw::TlsContext c;
        ASSERT_EQ(0, c.create(mode));
        pem_password_cb *cb = SSL_CTX_get_default_passwd_cb(c.ctx.get());
        ASSERT_NE(nullptr, cb) << "without one OpenSSL asks the terminal";
        char buf[64] = {0};
        EXPECT_LT(cb(buf, sizeof buf, 0, SSL_CTX_get_default_passwd_cb_userdata(c.ctx.get())), 0)
            << "an empty pass phrase would be tried";
        if (mode == 0) {
            EXPECT_EQ(SSL_VERIFY_NONE, SSL_CTX_get_verify_mode(c.ctx.get()));
            // The test CA from SSL_CERT_FILE is in the store.
            X509_STORE *store = SSL_CTX_get_cert_store(c.ctx.get());
            STACK_OF(X509_OBJECT) *objs = X509_STORE_get0_objects(store);
            EXPECT_GT(sk_X509_OBJECT_num(objs), 0);
        }
    }
}

TEST_F(TlsInternal, MissingCertificateFileStopsBeforeTheKey) {
    void *h = ssl_create(1);
    ASSERT_NE(nullptr, h);
    SSL_CTX *ctx = static_cast<sw::TlsContext *>(h)->ctx.get();
    EXPECT_EQ(-1, ssl_set_cert(h, g_certs->file("missing.pem").c_str(), 1,
                               g_certs->key("server").c_str(), 1));
    EXPECT_EQ(nullptr, SSL_CTX_get0_privatekey(ctx)) << "the key file was read";
    // A certificate loaded before a failing key stays.
    EXPECT_EQ(-1, ssl_set_cert(h, g_certs->cert("server").c_str(), 1,
                               g_certs->file("missing.key").c_str(), 1));
    EXPECT_NE(nullptr, SSL_CTX_get0_certificate(ctx));
    ERR_clear_error();
    ssl_destroy(h);
}

TEST_F(TlsInternal, HandshakeMembersRefuseAReusedObject) {
    Pair p;
    ASSERT_TRUE(p.ok);
    SSL *before = p.client.ssl.get();
    LogCapture log;
    EXPECT_EQ(-1, p.client.connect(p.cctx.ctx.get(), p.cfd));
    EXPECT_EQ(-1, p.server.accept(p.sctx.ctx.get(), p.sfd));
    EXPECT_EQ(-1, p.client.connect(nullptr, p.cfd));
    auto lines = error_lines(log);
    ASSERT_EQ(3u, lines.size()) << log.text();
    EXPECT_EQ("ssl_connect parameter error", log_message(lines[0]));
    EXPECT_EQ("ssl_accept parameter error", log_message(lines[1]));
    EXPECT_EQ(before, p.client.ssl.get()) << "the live connection is kept";
    ASSERT_TRUE(member_send_all(p.client, "still"));
    EXPECT_EQ("still", member_recv_count(p.server, 5));
}

namespace {

// A BIO whose every read and write fails as a socket call does that leaves
// three entries on the queue and errno set, the first a system one (the
// SYSCALL case with a queue, which no real peer produces on demand) or a
// protocol one. Keeps the entries' codes.
struct FailingBio {
    static bool system_first;
    static unsigned long entries[3];
    static int fail(BIO *b) {
        BIO_clear_retry_flags(b);
        if (system_first)
            ERR_raise(ERR_LIB_SYS, ECONNABORTED);
        else
            ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
        entries[0] = ERR_peek_last_error();
        ERR_raise(ERR_LIB_SYS, EHOSTUNREACH);
        entries[1] = ERR_peek_last_error();
        ERR_raise(ERR_LIB_SYS, ENETDOWN);
        entries[2] = ERR_peek_last_error();
        errno = ECONNABORTED;
        return -1;
    }
    static int read(BIO *b, char *, int) { return fail(b); }
    static int write(BIO *b, const char *, int) { return fail(b); }
    static long ctrl(BIO *, int cmd, long, void *) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
    static BIO *make(bool system_entry_first) {
        static BIO_METHOD *const method = [] {
            BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "failing");
            BIO_meth_set_read(m, read);
            BIO_meth_set_write(m, write);
            BIO_meth_set_ctrl(m, ctrl);
            return m;
        }();
        system_first = system_entry_first;
        entries[0] = entries[1] = entries[2] = 0;
        BIO *b = BIO_new(method);
        BIO_set_init(b, 1);
        return b;
    }
};
bool FailingBio::system_first = true;
unsigned long FailingBio::entries[3];

}  // namespace

// A read or a write that fails reads the thread's queue once: the lines
// name its entries as they were (the first, the next, the last), the detail
// error names the first (a write: SSL_get_error's value, as its line does),
// and nothing of the failure is left queued.
TEST_F(TlsInternal, FailedReadOrWriteReportsItsQueueOnce) {
    const auto code = [](unsigned long e) { return std::to_string(static_cast<int>(e)); };
    const unsigned long *e = FailingBio::entries;
    struct Case {
        const char *what;
        bool reading;
        bool system_first;
    } cases[] = {
        {"read, a socket call failed", true, true},
        {"write, a socket call failed", false, true},
        {"write, the protocol failed", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Pair p;
        ASSERT_TRUE(p.ok);
        if (c.reading)
            SSL_set0_rbio(p.client.ssl.get(), FailingBio::make(c.system_first));
        else
            SSL_set0_wbio(p.client.ssl.get(), FailingBio::make(c.system_first));
        char buf[64] = "ping";
        SetLastDetailError(7, 8, 9);
        LogCapture log;
        EXPECT_EQ(-1, c.reading ? p.client.read(buf, sizeof buf) : p.client.write(buf, 4));
        ASSERT_NE(0u, e[2]) << "the BIO was called";
        std::vector<std::string> messages;
        for (const auto &l : error_lines(log)) {
            EXPECT_EQ(c.reading ? "ssl_socket::ssl_recv" : "ssl_socket::ssl_send",
                      log_function(l));
            messages.push_back(log_message(l));
        }
        std::vector<std::string> expected;
        Detail detail;
        if (c.reading) {
            expected = {"SSL_read Error. SSL_read return:-1, SSL error:5\xA3\xAC"
                        "ERR_peek_last_error():" + code(e[2]),
                        "SSL_read error. ERR_get_error:" + code(e[0]) + " ",
                        "SSL_read error. ERR_peek_error:" + code(e[1]) + " ",
                        "SSL_read error. ZRT_GetSystemLastError:" + std::to_string(ECONNABORTED) +
                            " "};
            detail = Detail{56, static_cast<int>(e[0]), ECONNABORTED};
        } else if (c.system_first) {
            const char *reason = ERR_reason_error_string(e[0]);
            expected = {std::string("SSL_write failed! SSL error:5 Error:") +
                        (reason != nullptr ? reason : "")};
            detail = Detail{55, SSL_ERROR_SYSCALL, ECONNABORTED};
        } else {
            expected = {"SSL_write failed! SSL error:1 Error:bad length"};
            detail = Detail{55, SSL_ERROR_SSL, 0};  // the protocol sets no system error
        }
        EXPECT_EQ(expected, messages) << log.text();
        EXPECT_EQ(detail, detail_error());
        EXPECT_EQ(0u, ERR_peek_error()) << "nothing of this failure is left queued";
    }
}

// An address the certificate check cannot take would leave the check
// without it: the connect fails before any byte is sent, with its line.
TEST_F(TlsInternal, AddressTheCheckCannotTakeFailsTheConnect) {
    sw::TlsContext ctx;
    ASSERT_EQ(0, ctx.create(0));
    int mine = -1, peer = -1;
    ASSERT_TRUE(tcp_pair(&mine, &peer));
    sw::TlsConnection conn;
    SetLastDetailError(7, 8, 9);
    LogCapture log;
    EXPECT_EQ(-1, conn.connect(ctx.ctx.get(), mine, nullptr, "10.0.0.300"));
    auto lines = error_lines(log);
    ASSERT_EQ(1u, lines.size()) << log.text();
    EXPECT_EQ("ssl_socket::ssl_connect", log_function(lines[0]));
    EXPECT_EQ("X509_VERIFY_PARAM_set1_ip_asc error. ip:10.0.0.300", log_message(lines[0]));
    EXPECT_EQ(54, detail_error().code);
    EXPECT_EQ(nullptr, conn.ssl) << "no connection is kept";
    EXPECT_EQ(0u, ERR_peek_error());
    set_nonblocking(peer, true);
    char byte;
    EXPECT_EQ(-1, recv(peer, &byte, 1, 0)) << "nothing was sent";
    close(mine);
    close(peer);
}
