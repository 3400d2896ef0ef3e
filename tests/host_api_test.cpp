// What a host reaches through exports instead of its environment and the
// log's text: the log callback (its fields, from many threads, calls of
// exports from inside it, the refused ones) and the detail text of the main
// failures. The settings' table is in settings_internal_test.cpp; pins,
// chains and a CA file alone in tls_policy_test.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "device_server.h"
#include "loopback.h"
#include "sealwire.h"
#include "test_support.h"
#include "tls_conn.h"

using testsupport::DeviceServer;
using testsupport::LogCapture;

namespace {

struct Heard {
    std::thread::id thread;
    int level, line;
    std::string function, message;
};

// What the callback heard, and what it is to do from inside.
struct Listener {
    std::mutex mutex;
    std::vector<Heard> heard;
    bool call_exports = false;
    int refused_callback = 0, md5_result = -9;
};

void SEALWIRE_CALL listen(void *user, int level, const char *function, int line,
                          const char *message) {
    auto *l = static_cast<Listener *>(user);
    {
        std::lock_guard<std::mutex> guard(l->mutex);
        l->heard.push_back({std::this_thread::get_id(), level, line, function, message});
    }
    if (l->call_exports && std::strcmp(function, "ssl_base64_decode") == 0) {
        // Refused without waiting for the callback's own end ...
        l->refused_callback = ssl_set_log_callback(nullptr, nullptr);
        ssl_init();
        ssl_uninit();
        // ... while the other exports work, their lines heard too.
        char digest[33];
        int len = sizeof digest;
        l->md5_result = ssl_md5_digest(reinterpret_cast<const unsigned char *>("abc"), 3, digest, &len);
        ssl_md5_digest(nullptr, 3, digest, &len);
    }
}

// A loopback port nothing listens on.
int closed_port() {
    int port = 0;
    const int fd = testsupport::listen_loopback(&port);
    EXPECT_GE(fd, 0);
    ::close(fd);
    return port;
}

int exchange(int port, bool tls = false, int timeout = 2000) {
    char body[] = "hello";
    char room[64];
    ssl_msg req{1, reinterpret_cast<unsigned char *>(body), 5, 0};
    ssl_msg rsp{0, reinterpret_cast<unsigned char *>(room), sizeof room, 0};
    return ssl_tcp_send_msg("127.0.0.1", port, &req, &rsp, nullptr, tls, 0, timeout);
}

std::string detail_text() {
    char text[512];
    const int n = ssl_get_detail_text(text, sizeof text);
    EXPECT_EQ(static_cast<int>(std::strlen(text)), n);
    return text;
}

class HostApi : public testsupport::StartedLibrary {
protected:
    void TearDown() override { ssl_set_log_callback(nullptr, nullptr); }
};

// A refused exchange on each of 8 threads, 50 times: every line reaches the
// callback once, on the thread that logged it, with the fields the line on
// standard error carries; nothing goes to standard error meanwhile.
TEST_F(HostApi, CallbackHearsEveryLineOfManyThreadsOnce) {
    const int port = closed_port();
    std::vector<std::string> logged;
    {
        LogCapture log;
        ASSERT_EQ(SSL_TCP_ERR_CONNECT, exchange(port));
        logged = log.lines();
    }
    ASSERT_FALSE(logged.empty());
    Listener one;
    ASSERT_EQ(0, ssl_set_log_callback(listen, &one));
    ASSERT_EQ(SSL_TCP_ERR_CONNECT, exchange(port));
    ASSERT_EQ(logged.size(), one.heard.size());
    for (size_t i = 0; i < logged.size(); ++i) {
        const Heard &h = one.heard[i];
        const std::string error_or_info = h.level == SSL_LOG_ERROR ? "] SSL ERROR\t<" : "] SSL INFO \t<";
        EXPECT_NE(std::string::npos,
                  logged[i].find(error_or_info + h.function + ">\t<" + std::to_string(h.line) + ">," +
                                 h.message))
            << logged[i];
    }
    EXPECT_EQ(SSL_LOG_ERROR, one.heard[0].level);
    EXPECT_EQ("ssl_tcp_client::tcp_connect", one.heard[0].function);

    constexpr int kThreads = 8, kRounds = 50;
    int ports[kThreads];
    for (int &p : ports) p = closed_port();
    Listener many;
    LogCapture log;
    ASSERT_EQ(0, ssl_set_log_callback(listen, &many));
    std::vector<std::thread> threads;
    std::map<std::thread::id, int> port_of;
    std::mutex port_lock;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            {
                std::lock_guard<std::mutex> guard(port_lock);
                port_of[std::this_thread::get_id()] = ports[t];
            }
            for (int i = 0; i < kRounds; ++i) EXPECT_EQ(SSL_TCP_ERR_CONNECT, exchange(ports[t]));
        });
    for (auto &th : threads) th.join();
    ASSERT_EQ(0, ssl_set_log_callback(nullptr, nullptr));
    EXPECT_EQ("", log.stop()) << "the callback took every line";
    std::map<std::thread::id, int> lines_of;
    for (const Heard &h : many.heard) {
        ++lines_of[h.thread];
        if (h.level == SSL_LOG_ERROR) {
            EXPECT_NE(std::string::npos,
                      h.message.find(" port:" + std::to_string(port_of[h.thread]) + " "))
                << "heard on the thread that logged it: " << h.message;
        }
    }
    ASSERT_EQ(static_cast<size_t>(kThreads), lines_of.size());
    for (const auto &kv : lines_of) EXPECT_EQ(static_cast<int>(logged.size()) * kRounds, kv.second);

    LogCapture again;
    exchange(port);
    EXPECT_EQ(logged.size(), again.lines().size()) << "NULL gives the lines back to the output";
}

// From inside the callback: ssl_set_log_callback gives -1, ssl_init and
// ssl_uninit are refused (the library stays started once), and
// ssl_md5_digest works, its own line heard as well.
TEST_F(HostApi, CallbackCallsExportsAndIsRefusedReentrantOnes) {
    Listener l;
    l.call_exports = true;
    ASSERT_EQ(0, ssl_set_log_callback(listen, &l));
    char *out = nullptr;
    int out_len = 0;
    EXPECT_EQ(-1, ssl_base64_decode(nullptr, 4, &out, &out_len));
    ASSERT_EQ(0, ssl_set_log_callback(nullptr, nullptr));
    EXPECT_EQ(-1, l.refused_callback);
    EXPECT_EQ(0, l.md5_result);
    std::vector<std::string> messages;
    for (const Heard &h : l.heard) messages.push_back(h.function + ": " + h.message);
    const std::vector<std::string> expected = {
        "ssl_base64_decode: ssl_base64_decode parameter error",
        "ssl_set_log_callback: ssl_set_log_callback called from inside the log callback: refused",
        "ssl_init: ssl_init called from inside the log callback: refused",
        "ssl_uninit: ssl_uninit called from inside the log callback: refused",
        "ssl_md5_digest: ssl_md5_digest parameter error",
    };
    EXPECT_EQ(expected, messages);
    // Still started once: one stop stops it.
    LogCapture quiet;
    ssl_uninit();
    int code = 0, ssl = 0, sys = 0;
    EXPECT_EQ(-1, ssl_get_detail_error(&code, &ssl, &sys));
    ssl_init();
}

// The text of each main kind of failure, with the device it was with.
TEST_F(HostApi, DetailTextSaysWhatFailedAndWhere) {
    LogCapture quiet;
    const int refused = closed_port();
    EXPECT_EQ(SSL_TCP_ERR_CONNECT, exchange(refused));
    EXPECT_EQ("connect to 127.0.0.1:" + std::to_string(refused) + " refused (111)", detail_text());

    DeviceServer::Options silent;
    silent.mode = DeviceServer::Mode::Silent;
    DeviceServer quiet_device(silent);
    EXPECT_EQ(SSL_TCP_ERR_TIMEOUT, exchange(quiet_device.port(), false, 300));
    EXPECT_EQ("no reply from 127.0.0.1:" + std::to_string(quiet_device.port()) + " within 300 ms",
              detail_text());

    // A TLS exchange with a plain device that closes: the handshake fails.
    DeviceServer::Options closing;
    closing.mode = DeviceServer::Mode::CloseOnAccept;
    DeviceServer plain(closing);
    EXPECT_EQ(SSL_TCP_ERR_CONNECT, exchange(plain.port(), true));
    const std::string handshake = detail_text();
    EXPECT_EQ(0u, handshake.find("TLS handshake with 127.0.0.1:" + std::to_string(plain.port()) +
                                 ": SSL_connect failed"))
        << handshake;

    EXPECT_EQ(-1, ssl_set_option("SEALWIRE_TLS_VERIFY", "hots"));
    EXPECT_EQ("SEALWIRE_TLS_VERIFY='hots' is not one of none, chain, host", detail_text());

    SetLastDetailError(1, 2, 3);
    EXPECT_EQ("", detail_text()) << "SetLastDetailError clears it";
    int on_new_thread = -9;
    std::thread([&] { on_new_thread = ssl_get_detail_text(nullptr, 0); }).join();
    EXPECT_EQ(0, on_new_thread);
}

// A short buffer gets the text cut and NUL-terminated, and the length of
// the whole text to ask again with.
TEST_F(HostApi, DetailTextIntoShortBuffers) {
    LogCapture quiet;
    const int port = closed_port();
    EXPECT_EQ(SSL_TCP_ERR_CONNECT, exchange(port));
    const std::string whole = "connect to 127.0.0.1:" + std::to_string(port) + " refused (111)";
    const int n = static_cast<int>(whole.size());
    EXPECT_EQ(n, ssl_get_detail_text(nullptr, 0));
    for (int len : {1, 5, n, n + 1}) {
        SCOPED_TRACE(len);
        std::string buf(static_cast<size_t>(len) + 1, '#');
        EXPECT_EQ(n, ssl_get_detail_text(&buf[0], len));
        const size_t kept = static_cast<size_t>(len - 1 < n ? len - 1 : n);
        EXPECT_EQ(whole.substr(0, kept), std::string(buf.c_str()));
        EXPECT_EQ('#', buf[static_cast<size_t>(len)]) << "nothing past len";
    }
    EXPECT_EQ(-1, ssl_get_detail_text(nullptr, 5));
    char one[1];
    EXPECT_EQ(-1, ssl_get_detail_text(one, -1));
}

}  // namespace
