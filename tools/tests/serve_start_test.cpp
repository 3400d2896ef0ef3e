// How `sealwire serve` starts and what it leaves behind: closed standard
// descriptors, a port file beside planted symlinks, a port in use, and the
// shape of its log lines for requests it refuses.
#include "serve_clients.h"
#include "test_cert.h"
#include "test_support.h"
#include "tool_process.h"

#include <gtest/gtest.h>

#include <sealwire.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace servetest;
using tooltest::ServeProcess;

namespace {

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = ::opendir(dir.c_str());
    while (dirent *e = d ? ::readdir(d) : nullptr)
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    if (d) ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// What the server sends until it closes (at most 1000 reads).
std::string read_until_close(int fd) {
    std::string got;
    char buf[4096];
    for (int i = 0; i < 1000; ++i) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// Sends bytes on a new connection, then reads until the server closes.
std::string send_raw(int port, const std::string &bytes) {
    const int fd = connect_from("127.0.0.1", port);
    if (fd < 0) return "";
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    const std::string got = read_until_close(fd);
    ::close(fd);
    return got;
}

std::string packet(const char *body, const char *key, int type) {
    std::vector<unsigned char> out(256);
    int len = static_cast<int>(out.size());
    ssl_msg msg{5, reinterpret_cast<unsigned char *>(const_cast<char *>(body)),
                static_cast<int32_t>(std::strlen(body)), 0};
    if (ssl_generate_packet(out.data(), &len, key, type, &msg) != 0) return "";
    return std::string(reinterpret_cast<char *>(out.data()), static_cast<size_t>(len));
}

// A loopback IPv6 connection to the port, or -1.
int connect_v6(int port) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// One plain exchange over IPv6: the reply's decoded body, or "".
std::string exchange_v6(int port, const char *body) {
    const int fd = connect_v6(port);
    if (fd < 0) return "";
    const std::string request = packet(body, body_key(), SSL_BODY_AES);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    const std::string got = read_until_close(fd);
    ::close(fd);
    std::vector<unsigned char> room(got.size() + 1);
    ssl_msg reply{0, room.data(), static_cast<int32_t>(room.size()), 0};
    if (ssl_parse_packet(reinterpret_cast<const unsigned char *>(got.data()),
                         static_cast<int>(got.size()), body_key(), SSL_BODY_AES, &reply) != 0)
        return "";
    return std::string(reinterpret_cast<char *>(room.data()), static_cast<size_t>(reply.buf_len));
}

}  // namespace

// --bind takes IPv6 literals; `::` serves IPv4 clients as well, logged by
// their IPv4 address; the per-client limit counts IPv6 clients too.
TEST(ServeStart, BindsIpv6AndTheAnyAddressServesBoth) {
    struct Case {
        const char *bind;
        bool v4_too;
        const char *listening;
    };
    for (const Case &c : {Case{"::1", false, "listening on [::1]:"},
                          Case{"::", true, "listening on [::]:"}}) {
        SCOPED_TRACE(c.bind);
        ServeProcess server({"--bind", c.bind, "--key", body_key(), "--max-per-client", "2",
                             "--idle-timeout", "60000", "--timeout", "60000"});
        ASSERT_TRUE(server.started()) << server.err();
        EXPECT_EQ("over six", exchange_v6(server.port(), "over six"));
        // Three idle IPv6 connections from one address: the oldest goes.
        int idle[3];
        for (int &fd : idle) {
            fd = connect_v6(server.port());
            // One at a time, so that the server takes them in this order.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(closed_by_server(idle[0], 3000));
        EXPECT_FALSE(closed_by_server(idle[1], 200));
        testsupport::LogCapture quiet;
        ssl_init();
        double ms = 0;
        std::string why;
        EXPECT_EQ(c.v4_too, checked_exchange(server.port(), false, true, "over four", 3000, &ms,
                                             &why)) << why;
        ssl_uninit();
        quiet.stop();
        EXPECT_EQ(0, server.stop());
        for (int fd : idle) ::close(fd);
        const std::string log = server.out();
        EXPECT_EQ(0u, log.find(c.listening)) << log;
        EXPECT_EQ(1, count_of(log, "peer=[::1]:") - count_of(log, "result=no-request")) << log;
        EXPECT_EQ(1, count_of(log, "result=no-request(evicted)")) << log;
        EXPECT_EQ(c.v4_too ? 1 : 0, count_of(log, "peer=127.0.0.1:")) << log;
    }
    // Not an address: a usage error naming the option.
    auto r = tooltest::sealwire({"serve", "--port", "0", "--bind", "::g"});
    EXPECT_EQ(2, r.exit_code);
    EXPECT_TRUE(tooltest::contains(r.err, "--bind")) << r.err;
}

// With 0, 1 and 2 closed at its start, the server's own descriptors and its
// connections must not take their places: its log would go into a client's
// socket, or into its own wake-up pipe.
TEST(ServeStart, ClosedStandardDescriptorsReachNoConnection) {
    ServeProcess server({"--key", body_key()}, ServeProcess::Output::closed);
    ASSERT_TRUE(server.started());
    testsupport::LogCapture quiet;
    ssl_init();
    int failed = 0;
    std::string first_fault;
    for (int i = 0; i < 6; ++i) {
        double ms = 0;
        std::string why;
        if (!checked_exchange(server.port(), false, i % 2 == 1, body_for(1, i), 3000, &ms, &why) &&
            failed++ == 0)
            first_fault = why;
    }
    ssl_uninit();
    quiet.stop();
    EXPECT_EQ(0, failed) << first_fault;
    EXPECT_EQ(0, server.stop());
}

// The port file is written to a new file of the server's own and renamed
// into place: a symlink planted under the old temporary name or under the
// port file's own name never leads the write into another file.
TEST(ServeStart, PortFileFollowsNoPlantedSymlink) {
    testsupport::TempDir dir;
    const std::string victim = dir.file("victim"), port_file = dir.file("port");
    { std::ofstream(victim) << "precious\n"; }
    ASSERT_EQ(0, ::symlink(victim.c_str(), (port_file + ".tmp").c_str()));
    ASSERT_EQ(0, ::symlink(victim.c_str(), port_file.c_str()));

    auto r = tooltest::sealwire({"serve", "--port", "0", "--port-file", port_file, "--duration",
                                 "0.3"});
    EXPECT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ("precious\n", read_file(victim));
    struct stat st {};
    ASSERT_EQ(0, ::lstat(port_file.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the port file is still the planted symlink";
    EXPECT_EQ(0644u, st.st_mode & 07777);
    EXPECT_TRUE(std::regex_match(read_file(port_file), std::regex("[1-9][0-9]*\n")))
        << read_file(port_file);
    // Nothing of the server's own is left beside it.
    EXPECT_EQ((std::vector<std::string>{"port", "port.tmp", "victim"}), names_in(dir.path()));
}

// serve --tls opens SSLKEYLOGFILE as the library does: a FIFO without a
// reader and a link are refused with a message, and it starts all the same;
// what a link points at keeps its contents and mode.
TEST(ServeStart, KeyLogOnAFifoOrALinkIsRefusedAndItStarts) {
    testsupport::TempDir dir;
    testsupport::make_self_signed(dir.file("key.pem"), dir.file("cert.pem"), "/CN=127.0.0.1");
    const std::string fifo = dir.file("fifo"), link = dir.file("link"), victim = dir.file("victim");
    ASSERT_TRUE(testsupport::make_fifo(fifo));
    { std::ofstream(victim) << "precious\n"; }
    ASSERT_EQ(0, ::chmod(victim.c_str(), 0644));
    ASSERT_EQ(0, ::symlink(victim.c_str(), link.c_str()));
    struct Case {
        std::string path, why;
    } cases[] = {{fifo, "is a FIFO that no reader holds open"}, {link, "is a symbolic link"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        setenv("SSLKEYLOGFILE", c.path.c_str(), 1);
        const auto r = tooltest::sealwire({"serve", "--port", "0", "--tls", "--cert",
                                           dir.file("cert.pem"), "--cert-key", dir.file("key.pem"),
                                           "--duration", "0.3"},
                                          "", 10000);
        unsetenv("SSLKEYLOGFILE");
        EXPECT_EQ(0, r.exit_code) << r.err;
        EXPECT_NE(std::string::npos,
                  r.err.find("sealwire serve: SSLKEYLOGFILE=" + c.path + " " + c.why +
                             "; TLS secrets are not logged"))
            << r.err;
    }
    EXPECT_EQ("precious\n", read_file(victim));
    struct stat st {};
    ASSERT_EQ(0, ::stat(victim.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
}

TEST(ServeStart, PortInUseSuggestsPortZero) {
    ServeProcess first({});
    ASSERT_TRUE(first.started()) << first.err();
    auto r = tooltest::sealwire(
        {"serve", "--port", std::to_string(first.port()), "--duration", "0.3"});
    EXPECT_EQ(1, r.exit_code);
    EXPECT_TRUE(tooltest::contains(r.err, "Address already in use")) << r.err;
    EXPECT_TRUE(tooltest::contains(r.err, "--port 0")) << r.err;
    EXPECT_EQ(0, first.stop());
}

// Each refused request gets one log line whose fields are single-spaced and
// that ends with the time it took.
TEST(ServeLog, RefusedRequestsGetWellFormedLines) {
    ServeProcess server({"--key", body_key()});
    ASSERT_TRUE(server.started()) << server.err();
    const std::string aes = packet("secret", body_key(), SSL_BODY_AES);
    ASSERT_FALSE(aes.empty());
    struct Case {
        const char *name;
        std::string bytes;
        const char *result;
    };
    const Case cases[] = {
        {"wrong key", packet("secret", "another key!!!!!", SSL_BODY_AES), "result=parse-failed(-1)"},
        {"not a head", std::string(32, 'x'), "result=bad-head(-1)"},
        {"short", aes.substr(0, 40), "result=short-request(closed)"},
        {"nothing", "", "result=no-request(closed)"},
    };
    for (const Case &c : cases) EXPECT_EQ("", send_raw(server.port(), c.bytes)) << c.name;
    EXPECT_EQ(0, server.stop());
    std::istringstream log(server.out());
    std::string line;
    int exchanges = 0;
    const std::regex shape("exchange [0-9]+ peer=127\\.0\\.0\\.1:[0-9]+ tls=no( [a-z-]+=[^ ]+)+"
                           " ms=[0-9]+\\.[0-9]");
    while (std::getline(log, line)) {
        if (line.rfind("exchange ", 0) != 0) continue;
        ++exchanges;
        EXPECT_TRUE(std::regex_match(line, shape)) << line;
    }
    EXPECT_EQ(4, exchanges) << server.out();
    for (const Case &c : cases) EXPECT_EQ(1, count_of(server.out(), c.result)) << c.name;
}
