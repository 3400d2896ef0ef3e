// SSLKEYLOGFILE: read when the library starts; every context it makes
// (ssl_create's client and server contexts, and so the exchange's) appends
// the secrets of its connections in the NSS key log format. Each test starts
// the library with its setting and runs one handshake between a client and a
// server context of the library over a socket pair, so the file gets the
// same secrets twice: once from each end. That a capture decrypts with them
// is checked with tshark (tools/tests/wireshark_capture_test.py).
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "sealwire.h"
#include "test_cert.h"
#include "test_support.h"
#include "tls_conn.h"

using testsupport::LogCapture;

namespace {

// The five secrets of a TLS 1.3 connection.
const char *const kLabels[] = {"CLIENT_HANDSHAKE_TRAFFIC_SECRET", "SERVER_HANDSHAKE_TRAFFIC_SECRET",
                               "CLIENT_TRAFFIC_SECRET_0", "SERVER_TRAFFIC_SECRET_0",
                               "EXPORTER_SECRET"};

std::vector<std::string> file_lines(const std::string &path) {
    std::vector<std::string> lines;
    std::string text = testsupport::read_file(path), line;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    EXPECT_EQ("", line) << "the file does not end with a whole line";
    return lines;
}

int file_mode(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

class KeyLog : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        certs_ = new testsupport::TempDir;
        testsupport::make_self_signed(certs_->file("key.pem"), certs_->file("cert.pem"),
                                      "/CN=127.0.0.1");
    }
    static void TearDownTestSuite() {
        delete certs_;
        certs_ = nullptr;
    }
    // Starts the library with SSLKEYLOGFILE set to path ("" unset); returns
    // the ERROR lines of the start.
    std::vector<std::string> start(const std::string &path) {
        stop();
        if (path.empty()) unsetenv("SSLKEYLOGFILE");
        else setenv("SSLKEYLOGFILE", path.c_str(), 1);
        LogCapture log;
        ssl_init();
        started_ = true;
        std::vector<std::string> errors;
        for (const std::string &l : log.lines())
            if (testsupport::is_error_line(l)) errors.push_back(testsupport::log_message(l));
        return errors;
    }
    void stop() {
        if (!started_) return;
        LogCapture quiet;
        ssl_uninit();
        started_ = false;
    }
    void TearDown() override {
        stop();
        unsetenv("SSLKEYLOGFILE");
    }
    // One handshake between a client and a server context, and one
    // message; the ERROR lines it wrote. The client context is made here
    // unless one is given; either way it is destroyed.
    std::vector<std::string> handshake(void *client_ctx = nullptr) {
        LogCapture log;
        if (client_ctx == nullptr) client_ctx = ssl_create(0);
        void *server_ctx = ssl_create(1);
        EXPECT_NE(nullptr, client_ctx);
        EXPECT_EQ(0, ssl_set_cert(server_ctx, certs_->file("cert.pem").c_str(), SSL_FILE_PEM,
                                  certs_->file("key.pem").c_str(), SSL_FILE_PEM));
        int fds[2];
        EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        void *client = nullptr, *server = nullptr;
        testsupport::handshake_pair(client_ctx, server_ctx, fds[0], fds[1], &client, &server);
        EXPECT_NE(nullptr, client);
        EXPECT_NE(nullptr, server);
        if (client != nullptr && server != nullptr) {
            EXPECT_TRUE(testsupport::send_all(client, "ping"));
            EXPECT_EQ("ping", testsupport::recv_count(server, 4));
        }
        if (client != nullptr) ssl_close(client);
        if (server != nullptr) ssl_close(server);
        ::close(fds[0]);
        ::close(fds[1]);
        ssl_destroy(client_ctx);
        ssl_destroy(server_ctx);
        std::vector<std::string> errors;
        for (const std::string &l : log.lines())
            if (testsupport::is_error_line(l)) errors.push_back(testsupport::log_message(l));
        return errors;
    }
    static testsupport::TempDir *certs_;
    testsupport::TempDir dir_;
    bool started_ = false;
};
testsupport::TempDir *KeyLog::certs_ = nullptr;

// Every line is "LABEL <client random> <secret>" of one connection, each of
// the five secrets written by the client and by the server alike.
void expect_one_connection_from_both_ends(const std::vector<std::string> &lines) {
    static const std::regex kLine("([A-Z_0-9]+) ([0-9a-f]{64}) ([0-9a-f]{64,96})");
    std::map<std::string, int> count;
    std::string random;
    for (const std::string &l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, kLine)) << l;
        if (random.empty()) random = m[2];
        EXPECT_EQ(random, m[2]) << "another connection's line: " << l;
        ++count[l];
    }
    ASSERT_EQ(5u, count.size());
    for (const char *label : kLabels) {
        bool found = false;
        for (const auto &kv : count)
            if (kv.first.rfind(std::string(label) + " ", 0) == 0) {
                found = true;
                EXPECT_EQ(2, kv.second) << label << " not written by both ends";
            }
        EXPECT_TRUE(found) << label;
    }
}

TEST_F(KeyLog, ContextsOfBothEndsAppendTheirSecretsToAnOwnerOnlyFile) {
    const std::string path = dir_.file("keys.txt");
    ASSERT_TRUE(start(path).empty());
    EXPECT_EQ(0600, file_mode(path));  // made at the start, empty
    EXPECT_TRUE(handshake().empty());
    expect_one_connection_from_both_ends(file_lines(path));
}

TEST_F(KeyLog, AnExistingOwnerOnlyFileIsAppendedTo) {
    const std::string path = dir_.file("keys.txt");
    testsupport::write_file(path, "# earlier\n");
    ASSERT_EQ(0, ::chmod(path.c_str(), 0600));
    ASSERT_TRUE(start(path).empty());
    EXPECT_EQ(0600, file_mode(path));
    EXPECT_TRUE(handshake().empty());
    std::vector<std::string> lines = file_lines(path);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("# earlier", lines.front());
    expect_one_connection_from_both_ends({lines.begin() + 1, lines.end()});
}

TEST_F(KeyLog, AFileThatCannotBeOpenedGivesOneErrorLineAndHandshakesGoOn) {
    const std::string path = dir_.file("no-such-dir/keys.txt");
    const std::vector<std::string> errors = start(path);
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ("SSLKEYLOGFILE=" + path +
                  " cannot be opened for appending (system error 2); TLS secrets are not logged",
              errors[0]);
    EXPECT_TRUE(handshake().empty());
    EXPECT_NE(0, ::access(path.c_str(), F_OK));
}

TEST_F(KeyLog, OffUnlessSetAndReadAgainAtTheNextStart) {
    const std::string path = dir_.file("keys.txt");
    ASSERT_TRUE(start(path).empty());
    EXPECT_TRUE(handshake().empty());
    const std::string first = testsupport::read_file(path);
    ASSERT_FALSE(first.empty());
    // Contexts made after the last ssl_uninit and a start without the
    // setting write nothing, to the old file or anywhere.
    ASSERT_TRUE(start("").empty());
    EXPECT_TRUE(handshake().empty());
    EXPECT_EQ(first, testsupport::read_file(path));
    // Set again: the next start opens it again and appends.
    ASSERT_TRUE(start(path).empty());
    EXPECT_TRUE(handshake().empty());
    std::vector<std::string> lines = file_lines(path);
    ASSERT_EQ(20u, lines.size());
    expect_one_connection_from_both_ends({lines.begin() + 10, lines.end()});
}

TEST_F(KeyLog, AContextThatOutlivesTheLibraryWritesNoMore) {
    const std::string path = dir_.file("keys.txt");
    ASSERT_TRUE(start(path).empty());
    void *client_ctx = ssl_create(0);
    ASSERT_NE(nullptr, client_ctx);
    stop();  // closes the file; the context is still there
    ASSERT_TRUE(start("").empty());
    // A handshake with the old client context: its callback finds no file.
    EXPECT_TRUE(handshake(client_ctx).empty());
    EXPECT_EQ("", testsupport::read_file(path));
}

}  // namespace
