// Repeated TLS exchanges with one server resume its session; servers that
// refuse resumption, and exchanges that fail, read as they do without any
// session on offer. The cache is bounded and emptied at the last ssl_uninit.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device_server.h"
#include "sealwire.h"
#include "test_support.h"
#include "transport/tls_policy.h"
#include "transport/tls_session_cache.h"

using testsupport::DeviceRequest;
using testsupport::DeviceServer;
using testsupport::LogCapture;
using Mode = DeviceServer::Mode;

namespace {

uint64_t key_of(int port) {
    return sw::session_key(htonl(INADDR_LOOPBACK), htons(static_cast<uint16_t>(port)));
}

struct Outcome {
    int result;
    int code, ssl_err, sys_err;
    std::string body;
    std::vector<std::string> messages;  // log lines without the pid
};

class TlsResumption : public testsupport::StartedLibrary {
protected:
    void SetUp() override {
        ASSERT_TRUE(testsupport::make_test_certificate(dir_.file("cert.pem"), dir_.file("key.pem")));
        sw::stop_exchange_tls();
    }
    DeviceServer::Options tls(Mode mode, bool refuse = false) {
        DeviceServer::Options o;
        o.mode = mode;
        o.responder = [](const DeviceRequest &r) {
            testsupport::PacketHead h;
            return testsupport::make_packet(h, "echo " + r.body);
        };
        o.cert_file = dir_.file("cert.pem");
        o.key_file = dir_.file("key.pem");
        o.refuse_resumption = refuse;
        return o;
    }
    // capture: the log is read (one thread at a time only).
    static Outcome exchange(int port, int timeout = 1000, bool capture = true) {
        std::string body = "hello";
        std::string room(64, '\0');
        ssl_msg req{1, reinterpret_cast<unsigned char *>(&body[0]), 5, 0};
        ssl_msg rsp{0, reinterpret_cast<unsigned char *>(&room[0]), 64, 0};
        SetLastDetailError(-77, -77, -77);
        std::unique_ptr<LogCapture> log(capture ? new LogCapture : nullptr);
        Outcome o{};
        o.result = ssl_tcp_send_msg("127.0.0.1", port, &req, &rsp, nullptr, true, 0, timeout);
        ssl_get_detail_error(&o.code, &o.ssl_err, &o.sys_err);
        if (o.result == 0) o.body = room.substr(0, static_cast<size_t>(rsp.buf_len));
        if (log)
            for (const std::string &line : log->lines()) {
                // The process's one line about an unchecked server comes with
                // whichever exchange is first: not this test's concern.
                const std::string message = testsupport::log_message(line);
                if (message.rfind("TLS server not authenticated", 0) != 0) o.messages.push_back(message);
            }
        return o;
    }
    // The exchanges' context as it is now (made if there is none).
    static const SSL_CTX *exchange_ctx() {
        std::unique_ptr<sw::TlsContext> ctx = sw::acquire_exchange_ctx(*sw::current_tls_policy());
        return ctx == nullptr ? nullptr : ctx->ctx.get();
    }
    // A resumable session, from one exchange with a server of its own.
    sw::SessionPtr some_session() {
        DeviceServer server(tls(Mode::Reply));
        EXPECT_EQ(0, exchange(server.port()).result);
        return sw::find_session(key_of(server.port()));
    }
    testsupport::TempDir dir_;
};

TEST_F(TlsResumption, RepeatedExchangesWithOneServerResume) {
    DeviceServer server(tls(Mode::Reply));
    for (int i = 0; i < 3; ++i) {
        Outcome o = exchange(server.port());
        ASSERT_EQ(0, o.result) << i;
        EXPECT_EQ("echo hello", o.body);
    }
    EXPECT_EQ(3, server.accepted());
    EXPECT_EQ(2, server.resumed());
    EXPECT_EQ(1u, sw::cached_session_count());
}

TEST_F(TlsResumption, ServerRefusingResumptionGetsAFullHandshakeEveryTime) {
    DeviceServer server(tls(Mode::Reply, true));
    for (int i = 0; i < 3; ++i) {
        Outcome o = exchange(server.port());
        ASSERT_EQ(0, o.result) << i;
        EXPECT_EQ("echo hello", o.body);
        EXPECT_EQ(std::vector<std::string>{"ssl_send len:69"}, o.messages);
    }
    EXPECT_EQ(3, server.accepted());
    EXPECT_EQ(0, server.resumed());
}

// Each failing exchange runs twice, against a fresh server each time: with
// nothing cached, and with a session of another server offered, which the
// server cannot resume. Result, detail error and log lines must agree.
TEST_F(TlsResumption, FailingExchangesReadTheSameWithASessionOnOffer) {
    struct Case {
        const char *name;
        Mode mode;
        bool server_tls;
        int result;
        // The server that closes at once races the client's first write:
        // the system error, the OpenSSL reason (a reset, or an end of file
        // in the handshake) and the lines vary from run to run.
        bool same_lines;
    } cases[] = {
        {"close alert before the head", Mode::CloseAfterRead, true, SSL_TCP_ERR_CLOSED, true},
        {"device says nothing", Mode::Silent, true, SSL_TCP_ERR_TIMEOUT, true},
        {"not a TLS server", Mode::CloseOnAccept, false, SSL_TCP_ERR_CONNECT, false},
    };
    const sw::SessionPtr foreign = some_session();
    ASSERT_NE(nullptr, foreign);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome runs[2];
        for (int offered = 0; offered < 2; ++offered) {
            DeviceServer::Options o = tls(c.mode);
            if (!c.server_tls) o.cert_file.clear();
            DeviceServer server(o);
            if (offered) sw::store_session(key_of(server.port()), foreign.get(), exchange_ctx());
            runs[offered] = exchange(server.port(), 300);
        }
        EXPECT_EQ(c.result, runs[0].result);
        EXPECT_EQ(runs[0].result, runs[1].result);
        EXPECT_EQ(runs[0].code, runs[1].code);
        if (!c.same_lines) continue;
        EXPECT_EQ(runs[0].ssl_err, runs[1].ssl_err);
        EXPECT_EQ(runs[0].sys_err, runs[1].sys_err);
        EXPECT_EQ(runs[0].messages, runs[1].messages);
    }
}

TEST_F(TlsResumption, CacheIsBoundedAndKeepsTheSessionsUsedLast) {
    const sw::SessionPtr s = some_session();
    ASSERT_NE(nullptr, s);
    sw::stop_exchange_tls();
    const SSL_CTX *ctx = exchange_ctx();
    const uint64_t n = sw::kMaxCachedSessions;
    for (uint64_t k = 1; k <= n; ++k) sw::store_session(k, s.get(), ctx);
    ASSERT_NE(nullptr, sw::find_session(1));  // key 1 is now the one used last
    for (uint64_t k = n + 1; k <= n + 10; ++k) sw::store_session(k, s.get(), ctx);
    EXPECT_EQ(n, sw::cached_session_count());
    for (uint64_t k : {uint64_t{1}, n + 10, uint64_t{12}})
        EXPECT_NE(nullptr, sw::find_session(k)) << k;
    for (uint64_t k = 2; k <= 11; ++k) EXPECT_EQ(nullptr, sw::find_session(k)) << k;
    // A session the server gave no ticket for is never kept.
    const sw::SessionPtr blank(SSL_SESSION_new());
    sw::store_session(n + 100, blank.get(), ctx);
    EXPECT_EQ(nullptr, sw::find_session(n + 100));
}

TEST_F(TlsResumption, LastUninitEmptiesTheCache) {
    DeviceServer server(tls(Mode::Reply));
    ASSERT_EQ(0, exchange(server.port()).result);
    ASSERT_EQ(1u, sw::cached_session_count());
    ssl_init();
    ssl_uninit();  // not the last one
    EXPECT_EQ(1u, sw::cached_session_count());
    ssl_uninit();
    EXPECT_EQ(0u, sw::cached_session_count());
    ssl_init();
    // The next exchange makes the context again and runs a full handshake.
    ASSERT_EQ(0, exchange(server.port()).result);
    EXPECT_EQ(0, server.resumed());
}

TEST_F(TlsResumption, ThreadsShareTheContextAndTheCache) {
    DeviceServer server(tls(Mode::Reply));
    constexpr int kThreads = 8, kEach = 6;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                if (exchange(server.port(), 1000, false).result != 0) ++failures[static_cast<size_t>(t)];
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(std::vector<int>(kThreads, 0), failures);
    EXPECT_EQ(kThreads * kEach, server.accepted());
    EXPECT_GT(server.resumed(), 0);
}

}  // namespace
