// How `sealwire serve` starts and what it leaves behind: closed standard
// descriptors, a port file beside planted symlinks, a port in use, and the
// shape of its log lines for requests it refuses.
#include "serve_clients.h"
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
#include <sys/socket.h>
#include <sys/stat.h>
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

// Sends bytes on a new connection, then reads until the server closes.
std::string send_raw(int port, const std::string &bytes) {
    const int fd = connect_from("127.0.0.1", port);
    if (fd < 0) return "";
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string got;
    char buf[4096];
    for (int i = 0; i < 1000; ++i) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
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

}  // namespace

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
