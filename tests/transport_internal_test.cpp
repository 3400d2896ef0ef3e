// The TCP client transport member by member, against the test device
// server: connect settings and failures, the waits, the head collection.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>
#include <memory>

#include "device_server.h"
#include "loopback.h"
#include "sealwire.h"
#include "test_support.h"
#include "transport/exchange_connection.h"

using testsupport::DeviceRequest;
using testsupport::DeviceServer;
using testsupport::LogCapture;
using testsupport::PacketHead;
using Mode = DeviceServer::Mode;
using Clock = std::chrono::steady_clock;

// Allocation failures on demand: a nothrow array allocation of exactly this
// many bytes fails on the thread that set it. Receive buffers made on a
// thread are counted, and the release of one watched array clears it.
namespace {
thread_local size_t fail_alloc_size = 0;
thread_local int recv_buffer_allocations = 0;
std::atomic<void *> watched_buffer{nullptr};
}

// Every array form, so that allocations and releases pair up.
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept {
    if (fail_alloc_size != 0 && n == fail_alloc_size) return nullptr;
    if (n == sw::kRecvBufSize) ++recv_buffer_allocations;
    return std::malloc(n != 0 ? n : 1);
}
void *operator new[](std::size_t n) {
    void *p = std::malloc(n != 0 ? n : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void operator delete[](void *p) noexcept {
    void *expected = p;
    if (p != nullptr) watched_buffer.compare_exchange_strong(expected, nullptr);
    std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept { operator delete[](p); }

namespace {

// The settings of an exchange without a body key.
sw::ExchangeSettings settings(const char *ip, int port, bool use_ssl, int timeout) {
    return sw::ExchangeSettings{ip, port, use_ssl, nullptr, timeout};
}

long long ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// A line with this function-name field and this message.
bool has_line(const std::vector<std::string> &lines, const std::string &function,
              const std::string &message) {
    for (const auto &l : lines)
        if (l.find("\t<" + function + ">\t") != std::string::npos &&
            testsupport::log_message(l) == message)
            return true;
    return false;
}

struct Detail {
    int code = -100, ssl = -100, sys = -100;
};
Detail detail() {
    Detail d;
    EXPECT_EQ(0, ssl_get_detail_error(&d.code, &d.ssl, &d.sys));
    return d;
}

bool fresh(const sw::ExchangeConnection &c) {
    return c.socket.get() == -1 && c.tls == nullptr && c.tls_context == nullptr;
}

DeviceServer::Options in_mode(Mode m) {
    DeviceServer::Options o;
    o.mode = m;
    return o;
}

const std::string kRequest = testsupport::make_packet(PacketHead{}, "0123456789");

int send_request(sw::ExchangeConnection &c) {
    return c.send_all(reinterpret_cast<const unsigned char *>(kRequest.data()),
                      static_cast<int>(kRequest.size()), 500);
}

class Transport : public testsupport::StartedLibrary {
protected:
    void SetUp() override { SetLastDetailError(-77, 0, 0); }
};

}  // namespace

TEST_F(Transport, ConnectRefusesBadArgumentsWithoutASocket) {
    struct Case {
        const char *ip;
        int port;
    } cases[] = {{nullptr, 80}, {"", 80},          {"127.0.0.1", 0},    {"10.0.0.300", 80},
                 {"localhost", 80}, {"127.0.0.1", 65616}, {"127.0.0.1", -1}};
    for (const auto &c : cases) {
        LogCapture log;
        const int fds = testsupport::open_fd_count();
        sw::ExchangeConnection client;
        EXPECT_EQ(SSL_TCP_ERR_CONNECT, client.connect(settings(c.ip, c.port, false, 100)));
        EXPECT_EQ(fds, testsupport::open_fd_count()) << "no socket was made";
        EXPECT_TRUE(has_line(log.lines(), "ssl_tcp_client::tcp_connect", "tcp_connect parameter error"))
            << log.text();
        EXPECT_TRUE(fresh(client));
        EXPECT_EQ(-77, detail().code);
    }
}

TEST_F(Transport, RefusedConnectClosesTheSocket) {
    testsupport::BoundPort bound;
    LogCapture log;
    const int fds = testsupport::open_fd_count();
    sw::ExchangeConnection client;
    EXPECT_EQ(SSL_TCP_ERR_CONNECT, client.connect(settings("127.0.0.1", bound.port(), true, 200)));
    EXPECT_TRUE(has_line(log.lines(), "ssl_tcp_client::tcp_connect",
                         "connect server or dev failed. ip:127.0.0.1 port:" +
                             std::to_string(bound.port()) + " errid:111"))
        << log.text();
    const Detail d = detail();
    EXPECT_EQ(SSL_DETAIL_CONNECT, d.code);
    EXPECT_EQ(0, d.ssl);
    EXPECT_EQ(111, d.sys);
    EXPECT_TRUE(fresh(client));
    EXPECT_EQ(fds, testsupport::open_fd_count());
}

// A listener whose queue is full drops the next connect's SYN: that connect
// ends with the time-out (ETIMEDOUT in its line and detail), plain or TLS,
// after about its time-out and leaves no descriptor.
TEST_F(Transport, ConnectThatIsNeverAnsweredTimesOutInItsBound) {
    int port = 0;
    const int listener = testsupport::listen_loopback(&port, 1);
    ASSERT_GE(listener, 0);
    struct Case {
        bool tls;
        int timeout;
    } cases[] = {{false, 300}, {true, 300}, {false, 150}};
    std::vector<std::unique_ptr<sw::ExchangeConnection>> fillers;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.timeout) + (c.tls ? " tls" : " plain"));
        bool timed_out = false;
        for (int i = 0; i < 8 && !timed_out; ++i) {
            auto client = std::make_unique<sw::ExchangeConnection>();
            LogCapture log;
            const int fds = testsupport::open_fd_count();
            const auto t0 = Clock::now();
            // Plain connects fill the queue; the handshake of a TLS one that
            // got in would wait for a server that never accepts.
            const int r = client->connect(settings("127.0.0.1", port, false, c.timeout));
            const long long took = ms_since(t0);
            if (r == SSL_TCP_OK) {
                fillers.push_back(std::move(client));
                continue;
            }
            timed_out = true;
            if (c.tls) {
                // The queue is full now: the same again over TLS.
                const auto t1 = Clock::now();
                EXPECT_EQ(SSL_TCP_ERR_CONNECT,
                          client->connect(settings("127.0.0.1", port, true, c.timeout)));
                EXPECT_GE(ms_since(t1), c.timeout - 5);
                EXPECT_LT(ms_since(t1), c.timeout + 1000);
            }
            EXPECT_EQ(SSL_TCP_ERR_CONNECT, r);
            EXPECT_GE(took, c.timeout - 5);
            EXPECT_LT(took, c.timeout + 1000);
            EXPECT_TRUE(has_line(log.lines(), "ssl_tcp_client::tcp_connect",
                                 "connect server or dev failed. ip:127.0.0.1 port:" +
                                     std::to_string(port) + " errid:110"))
                << log.text();
            const Detail d = detail();
            EXPECT_EQ(SSL_DETAIL_CONNECT, d.code);
            EXPECT_EQ(0, d.ssl);
            EXPECT_EQ(110, d.sys);
            EXPECT_TRUE(fresh(*client));
            EXPECT_EQ(fds, testsupport::open_fd_count());
        }
        EXPECT_TRUE(timed_out) << "the listener's queue never filled";
    }
    fillers.clear();
    close(listener);
}

TEST_F(Transport, PlainConnectLeavesABlockingSocketAndCloseReleasesIt) {
    const int fds = testsupport::open_fd_count();
    DeviceServer server(in_mode(Mode::Silent));
    sw::ExchangeConnection client;
    ASSERT_EQ(SSL_TCP_OK, client.connect(settings("127.0.0.1", server.port(), false, 500)));
    EXPECT_FALSE(client.use_tls);
    ASSERT_GE(client.socket.get(), 0);
    EXPECT_EQ(0, fcntl(client.socket.get(), F_GETFL) & O_NONBLOCK) << "left blocking as the connect left it";
    EXPECT_EQ(0, client.close());
    EXPECT_TRUE(fresh(client));
    EXPECT_EQ(0, client.close()) << "a second close is harmless";
    server.stop();  // the server's end lives in this process too
    EXPECT_EQ(fds, testsupport::open_fd_count());
}

TEST_F(Transport, TlsConnectLeavesANonBlockingSocketWithoutTimeOuts) {
    testsupport::TempDir dir;
    ASSERT_TRUE(testsupport::make_test_certificate(dir.file("c.pem"), dir.file("k.pem")));
    auto opts = in_mode(Mode::Silent);
    opts.cert_file = dir.file("c.pem");
    opts.key_file = dir.file("k.pem");
    DeviceServer server(opts);
    sw::ExchangeConnection client;
    ASSERT_EQ(SSL_TCP_OK, client.connect(settings("127.0.0.1", server.port(), true, 1000)));
    EXPECT_TRUE(client.use_tls);
    EXPECT_NE(nullptr, client.tls_context);
    EXPECT_NE(nullptr, client.tls);
    EXPECT_NE(0, fcntl(client.socket.get(), F_GETFL) & O_NONBLOCK);
    for (int name : {SO_RCVTIMEO, SO_SNDTIMEO}) {
        timeval tv{-1, -1};
        socklen_t l = sizeof tv;
        ASSERT_EQ(0, getsockopt(client.socket.get(), SOL_SOCKET, name, &tv, &l));
        EXPECT_EQ(0, tv.tv_sec);
        EXPECT_EQ(0, tv.tv_usec);
    }
    client.close();
    EXPECT_TRUE(fresh(client));
}

TEST_F(Transport, TlsConnectToAPeerThatIsNotTlsLeavesNothingOpen) {
    const int fds = testsupport::open_fd_count();
    DeviceServer server(in_mode(Mode::CloseOnAccept));
    sw::ExchangeConnection client;
    {
        LogCapture log;
        EXPECT_EQ(SSL_TCP_ERR_CONNECT, client.connect(settings("127.0.0.1", server.port(), true, 500)));
        EXPECT_TRUE(has_line(log.lines(), "ssl_tcp_client::tcp_connect", "ssl_connect failed."))
            << log.text();
    }
    EXPECT_EQ(SSL_DETAIL_HANDSHAKE, detail().code);
    EXPECT_TRUE(fresh(client));
    server.stop();
    EXPECT_EQ(fds, testsupport::open_fd_count());
}

TEST_F(Transport, HeadWaitAllowsTimeoutOverHundredEmptyAttempts) {
    DeviceServer server(in_mode(Mode::Silent));
    struct Case {
        int timeout;
        int attempts;
    } cases[] = {{250, 2}, {50, 1}, {0, 1}, {420, 4}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.timeout);
        sw::ExchangeConnection client;
        ASSERT_EQ(SSL_TCP_OK, client.connect(settings("127.0.0.1", server.port(), false, 500)));
        SetLastDetailError(-77, 0, 0);
        LogCapture log;
        const auto t0 = Clock::now();
        EXPECT_EQ(SSL_TCP_ERR_TIMEOUT, client.receive_head(c.timeout));
        const long long took = ms_since(t0);
        std::printf("time-out %d ms: %d attempts, %lld ms\n", c.timeout, c.attempts, took);
        // The count is read from the wait itself; the clock only shows that
        // every attempt waited its 100 ms, and that nothing hung.
        EXPECT_EQ(c.attempts, sw::head_wait_attempts(c.timeout));
        EXPECT_GE(took, c.attempts * 100 - 5);
        EXPECT_LT(took, c.attempts * 100 + 3000);
        EXPECT_TRUE(has_line(log.lines(), "ssl_tcp_client::RecvHeadMsg",
                             "RecvWithTimeOut---select timeout!"))
            << log.text();
        EXPECT_EQ(SSL_DETAIL_WAIT, detail().code);
        EXPECT_EQ(0, client.received);
    }
}

// A reply that comes at any moment of an attempt is taken: in the attempt's
// first read or in the wait for the rest of it, in the first attempt or a
// later one; one that comes after the allowed attempts is not.
TEST_F(Transport, HeadComingAtAnyMomentOfAnAttemptIsTaken) {
    const std::string answer = testsupport::make_packet(PacketHead{}, "late");
    struct Case {
        int delay_ms;
        int result;
    } cases[] = {{0, SSL_TCP_OK}, {30, SSL_TCP_OK}, {75, SSL_TCP_OK}, {130, SSL_TCP_OK},
                 {175, SSL_TCP_OK}, {700, SSL_TCP_ERR_TIMEOUT}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.delay_ms);
        auto opts = in_mode(Mode::Reply);
        opts.responder = [&answer, c](const DeviceRequest &) {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
            return answer;
        };
        DeviceServer server(opts);
        sw::ExchangeConnection client;
        ASSERT_EQ(SSL_TCP_OK, client.connect(settings("127.0.0.1", server.port(), false, 500)));
        // Timed from before the request: the server's delay starts when the
        // request arrives, which a loaded machine may let pass before the
        // send returns here.
        const auto t0 = Clock::now();
        ASSERT_EQ(0, send_request(client));
        LogCapture log;
        EXPECT_EQ(c.result, client.receive_head(250));
        const long long took = ms_since(t0);
        if (c.result == SSL_TCP_OK) {
            EXPECT_EQ(static_cast<int>(answer.size()), client.received);
            EXPECT_GE(took, c.delay_ms - 5);
            EXPECT_LT(took, c.delay_ms + 3000);
            EXPECT_TRUE(has_line(log.lines(), "ssl_tcp_client::RecvWithTimeOut",
                                 "ZRT_Recv len:" + std::to_string(answer.size())))
                << log.text();
        } else {
            EXPECT_GE(took, 195);
            EXPECT_EQ(SSL_DETAIL_WAIT, detail().code);
            EXPECT_EQ(ETIMEDOUT, detail().sys);
        }
    }
}

namespace {
void ignore_signal(int) {}
}  // namespace

// A signal (here without SA_RESTART, the harder case) does not end the head
// wait of a silent device: the wait goes on for the time left and ends with
// its own time-out, as without signals.
TEST_F(Transport, SignalDuringTheHeadWaitDoesNotEndIt) {
    DeviceServer server(in_mode(Mode::Silent));
    struct sigaction action {}, old {};
    action.sa_handler = ignore_signal;  // no SA_RESTART
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(0, sigaction(SIGUSR1, &action, &old));
    sw::ExchangeConnection client;
    ASSERT_EQ(SSL_TCP_OK, client.connect(settings("127.0.0.1", server.port(), false, 2000)));
    const pthread_t waiting = pthread_self();
    std::atomic<bool> done{false};
    // Timed from before the signaller starts its 130 ms: this thread may
    // reach the wait well after it on a loaded machine.
    const auto t0 = Clock::now();
    // From the second attempt on, every 20 ms: one that comes between two
    // calls is handled without ending any.
    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(130));
        for (int i = 0; i < 100 && !done; ++i) {
            pthread_kill(waiting, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    LogCapture log;
    const int r = client.receive_head(2000);
    const long long took = ms_since(t0);
    done = true;
    signaller.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(SSL_TCP_ERR_TIMEOUT, r);
    EXPECT_GE(took, 2000 - 5) << "a signal ended the wait";
    EXPECT_LT(took, 2000 + 3000);
    const Detail d = detail();
    EXPECT_EQ(SSL_DETAIL_WAIT, d.code);
    EXPECT_EQ(ETIMEDOUT, d.sys);
    EXPECT_TRUE(has_line(log.lines(), "ssl_tcp_client::RecvHeadMsg", "RecvWithTimeOut---select timeout!"))
        << log.text();
}

TEST_F(Transport, HeadInTwentyBytePiecesIsCollected) {
    const std::string answer = testsupport::make_packet(PacketHead{}, "12345678");  // 72 bytes
    auto opts = in_mode(Mode::Reply);
    opts.responder = [&answer](const DeviceRequest &) { return answer.substr(0, 40); };
    opts.piece = 20;
    opts.piece_gap_ms = 50;
    DeviceServer server(opts);
    sw::ExchangeConnection client;
    ASSERT_EQ(SSL_TCP_OK, client.connect(settings("127.0.0.1", server.port(), false, 500)));
    ASSERT_EQ(0, send_request(client));
    EXPECT_EQ(SSL_TCP_OK, client.receive_head(500));
    EXPECT_EQ(40, client.received);
    EXPECT_EQ(answer.substr(0, 40), std::string(reinterpret_cast<char *>(client.receive_buffer.data()), 40));
}

TEST_F(Transport, PlainPeerClosingBeforeAnyReply) {
    DeviceServer server(in_mode(Mode::CloseAfterRead));
    {
        sw::ExchangeConnection client;
        ASSERT_EQ(SSL_TCP_OK, client.connect(settings("127.0.0.1", server.port(), false, 500)));
        ASSERT_EQ(0, send_request(client));
        unsigned char buf[64];
        LogCapture log;
        EXPECT_EQ(-2, client.receive_some(buf, sizeof buf, 500));
        auto lines = log.lines();
        ASSERT_EQ(1u, lines.size()) << log.text();
        EXPECT_NE(std::string::npos, lines[0].find("SSL INFO \t<ssl_tcp_client::RecvWithTimeOut>\t"));
        EXPECT_EQ("ZRT_Recv len:-2", testsupport::log_message(lines[0]));
        EXPECT_EQ(SSL_DETAIL_RECV, detail().code);
    }
    {
        sw::ExchangeConnection client;
        ASSERT_EQ(SSL_TCP_OK, client.connect(settings("127.0.0.1", server.port(), false, 500)));
        ASSERT_EQ(0, send_request(client));
        LogCapture log;
        EXPECT_EQ(SSL_TCP_ERR_CLOSED, client.receive_head(500));
        EXPECT_TRUE(has_line(log.lines(), "ssl_tcp_client::RecvHeadMsg",
                             "RecvWithTimeOut--- The remote connection is disconnected."))
            << log.text();
    }
}

TEST_F(Transport, SendAndReceiveMoveWholePacketsAndRefuseZeroLengths) {
    auto opts = in_mode(Mode::Reply);
    opts.responder = [](const DeviceRequest &r) { return r.raw; };  // echo
    DeviceServer server(opts);
    sw::ExchangeConnection client;
    ASSERT_EQ(SSL_TCP_OK, client.connect(settings("127.0.0.1", server.port(), false, 500)));
    LogCapture quiet;
    EXPECT_EQ(0, send_request(client));
    std::string back(kRequest.size(), '\0');
    EXPECT_EQ(0, client.receive_all(reinterpret_cast<unsigned char *>(&back[0]),
                                           static_cast<int>(back.size()), 500));
    EXPECT_EQ(kRequest, back);
    // Zero lengths move nothing and are refused.
    EXPECT_EQ(-1, client.send_all(reinterpret_cast<const unsigned char *>("x"), 0, 100));
    EXPECT_EQ(-1, client.receive_all(reinterpret_cast<unsigned char *>(&back[0]), 0, 100));
}

TEST_F(Transport, SendToAPeerThatStopsReadingTimesOut) {
    auto opts = in_mode(Mode::NoRead);
    opts.recv_buf = 4096;
    DeviceServer server(opts);
    sw::ExchangeConnection client;
    ASSERT_EQ(SSL_TCP_OK, client.connect(settings("127.0.0.1", server.port(), false, 500)));
    const std::string big(8u << 20, 'B');
    LogCapture log;
    const auto t0 = Clock::now();
    EXPECT_EQ(-1, client.send_all(reinterpret_cast<const unsigned char *>(big.data()),
                                            static_cast<int>(big.size()), 150));
    EXPECT_LT(ms_since(t0), 3000);
    EXPECT_EQ(SSL_DETAIL_WAIT, detail().code);
}

TEST_F(Transport, NoMemoryForAPacketGivesMinusFive) {
    auto opts = in_mode(Mode::Reply);
    // Packets that fit the transport's receive buffer use it; larger ones
    // are allocated, and those allocations fail here.
    opts.responder = [](const DeviceRequest &) {
        return testsupport::make_packet(PacketHead{}, std::string(150000, 'm'));
    };
    DeviceServer server(opts);
    struct Case {
        const char *name;
        size_t body;
        size_t fail_size;
    } cases[] = {{"request packet", 200000, 200000 + 64}, {"reply packet", 10, 150000 + 64}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string body(c.body, 'n');
        ssl_msg req{7, reinterpret_cast<unsigned char *>(&body[0]), static_cast<int32_t>(c.body), 0};
        std::string room(200000, '\xAA');
        ssl_msg rsp{0x1234, reinterpret_cast<unsigned char *>(&room[0]), 200000, 0x5555};
        LogCapture log;
        fail_alloc_size = c.fail_size;
        const int r = ssl_tcp_send_msg("127.0.0.1", server.port(), &req, &rsp, nullptr, false, 0, 500);
        fail_alloc_size = 0;
        EXPECT_EQ(SSL_TCP_ERR_NOMEM, r);
        EXPECT_TRUE(has_line(log.lines(), "ssl_tcp_client::tcp_send_wait", "Failed to allocate memory"))
            << log.text();
        const Detail d = detail();
        EXPECT_EQ(SSL_DETAIL_NOMEM, d.code);
        EXPECT_EQ(0, d.ssl);
        EXPECT_EQ(0, d.sys);
        EXPECT_EQ(200000, rsp.buf_len);
        EXPECT_EQ(0x5555u, rsp.extra);
        EXPECT_EQ(std::string(200000, '\xAA'), room);
    }
    // A thread without its receive buffer (the first exchange of a new
    // thread) gives up before connecting.
    const int connections = server.accepted();
    std::thread fresh_thread([&] {
        std::string body(10, 'n');
        ssl_msg req{7, reinterpret_cast<unsigned char *>(&body[0]), 10, 0};
        unsigned char room[64];
        ssl_msg rsp{0, room, sizeof room, 0};
        LogCapture log;
        fail_alloc_size = sw::kRecvBufSize;
        const int r = ssl_tcp_send_msg("127.0.0.1", server.port(), &req, &rsp, nullptr, false, 0, 500);
        fail_alloc_size = 0;
        EXPECT_EQ(SSL_TCP_ERR_NOMEM, r);
        EXPECT_TRUE(has_line(log.lines(), "ssl_tcp_send_msg", "Failed to allocate memory")) << log.text();
        EXPECT_EQ(SSL_DETAIL_NOMEM, detail().code);
    });
    fresh_thread.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(connections, server.accepted());
}

// The receive buffer is the thread's: exchanges after a thread's first
// allocate none, a client made while another holds it gets one of its own,
// and the thread's is freed when the thread ends.
TEST_F(Transport, ReceiveBufferIsKeptPerThreadAndFreedAtItsEnd) {
    auto opts = in_mode(Mode::Reply);
    opts.responder = testsupport::echo_reply;
    DeviceServer server(opts);
    unsigned char *kept = nullptr;
    std::thread t([&] {
        LogCapture quiet;
        std::string body = "ping";
        unsigned char room[64];
        for (int i = 0; i < 3; ++i) {
            ssl_msg req{7, reinterpret_cast<unsigned char *>(&body[0]), 4, 0};
            ssl_msg rsp{0, room, sizeof room, 0};
            const int before = recv_buffer_allocations;
            ASSERT_EQ(SSL_TCP_OK,
                      ssl_tcp_send_msg("127.0.0.1", server.port(), &req, &rsp, nullptr, false, 0, 1000));
            EXPECT_EQ(i == 0 ? 1 : 0, recv_buffer_allocations - before) << "exchange " << i;
        }
        sw::ExchangeConnection first;
        ASSERT_TRUE(first.has_buffer());
        {
            sw::ExchangeConnection second;  // the thread's buffer is in use
            ASSERT_TRUE(second.has_buffer());
            EXPECT_NE(first.receive_buffer.data(), second.receive_buffer.data());
        }
        kept = first.receive_buffer.data();
        watched_buffer = kept;
    });
    t.join();
    ASSERT_NE(nullptr, kept);
    EXPECT_EQ(nullptr, watched_buffer.load()) << "the ended thread's buffer was not freed";
}
