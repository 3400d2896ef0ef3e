// Every file a setting names, against every kind of file a path can name:
// the key log and the debug log (written), the client certificate and key,
// the CA file and the pins file (read). None of them waits on a FIFO; a
// written file is never reached through a link, and the key log is never
// narrowed or written when others may read it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "sealwire.h"
#include "test_cert.h"
#include "test_support.h"
#include "tls_conn.h"

namespace {

enum class Kind { Regular, WideMode, Link, FifoAlone, FifoWithPartner };

const char *name_of(Kind k) {
    switch (k) {
    case Kind::Regular: return "a regular file";
    case Kind::WideMode: return "an existing file of mode 0644";
    case Kind::Link: return "a link to a regular file";
    case Kind::FifoAlone: return "a FIFO without a partner";
    case Kind::FifoWithPartner: return "a FIFO with a partner";
    }
    return "?";
}

int mode_of(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// A loopback port nothing listens on: a plain exchange to it fails fast
// unless a setting refused it first.
int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a));
    EXPECT_EQ(0, ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len));
    ::close(fd);
    return ntohs(a.sin_port);
}

class SettingFiles : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::make_self_signed(dir_.file("key.pem"), dir_.file("cert.pem"),
                                      "/CN=127.0.0.1");
        good_["SSLKEYLOGFILE"] = "";
        good_["SEALWIRE_LOG_FILE"] = "";
        good_["SEALWIRE_TLS_CLIENT_CERT"] = testsupport::read_file(dir_.file("cert.pem"));
        good_["SEALWIRE_TLS_CLIENT_KEY"] = testsupport::read_file(dir_.file("key.pem"));
        good_["SEALWIRE_TLS_CA_FILE"] = good_["SEALWIRE_TLS_CLIENT_CERT"];
        good_["SEALWIRE_TLS_PINS_FILE"] =
            "127.0.0.1 sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n";
        std::signal(SIGPIPE, SIG_IGN);
    }
    void TearDown() override {
        for (const auto &kv : good_) unsetenv(kv.first.c_str());
        unsetenv("SEALWIRE_LOG");
    }

    // Starts the library with variable naming path (the others of a pair
    // good files), runs a plain exchange and stops; the ERROR lines that
    // name the variable. False in *returned when the start or the exchange
    // waited on the FIFO for 10 s (it is then let go).
    std::vector<std::string> run_with(const std::string &variable, const std::string &path,
                                      const std::string &fifo, int *partner, bool *returned) {
        setenv(variable.c_str(), path.c_str(), 1);
        if (variable == "SEALWIRE_TLS_CLIENT_CERT" || variable == "SEALWIRE_TLS_CLIENT_KEY") {
            const bool cert = variable == "SEALWIRE_TLS_CLIENT_CERT";
            setenv(cert ? "SEALWIRE_TLS_CLIENT_KEY" : "SEALWIRE_TLS_CLIENT_CERT",
                   dir_.file(cert ? "key.pem" : "cert.pem").c_str(), 1);
        }
        setenv("SEALWIRE_LOG", "error", 1);
        const int port = closed_port();
        testsupport::LogCapture log;
        auto done = std::async(std::launch::async, [port] {
            ssl_init();
            unsigned char body[] = "x", room[16];
            ssl_msg req{1, body, 1, 0}, rsp{0, room, sizeof room, 0};
            ssl_tcp_send_msg("127.0.0.1", port, &req, &rsp, nullptr, 0, SSL_BODY_PLAIN, 1000);
            ssl_uninit();
        });
        *returned = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (!*returned) {
            // Both ends arrive, then leave: a waiting open returns, a
            // waiting read sees the end of the file.
            const int r = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
            const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (*partner >= 0) ::close(*partner);
            *partner = -1;
            if (w >= 0) ::close(w);
            done.wait();
            if (r >= 0) ::close(r);
        }
        for (const auto &kv : good_) unsetenv(kv.first.c_str());
        std::vector<std::string> errors;
        for (const std::string &l : log.lines())
            if (testsupport::is_error_line(l) && l.find(variable) != std::string::npos)
                errors.push_back(testsupport::log_message(l));
        return errors;
    }

    testsupport::TempDir dir_;
    std::map<std::string, std::string> good_;  // a good file's contents, by setting
};

TEST_F(SettingFiles, EveryKindOfPathForEverySetting) {
    struct Case {
        const char *variable;
        Kind kind;
        bool accepted;
    } cases[] = {
        // Written, with secrets: no link, a FIFO only with its reader, and
        // an existing file open to others is refused as it is.
        {"SSLKEYLOGFILE", Kind::Regular, true},
        {"SSLKEYLOGFILE", Kind::WideMode, false},
        {"SSLKEYLOGFILE", Kind::Link, false},
        {"SSLKEYLOGFILE", Kind::FifoAlone, false},
        {"SSLKEYLOGFILE", Kind::FifoWithPartner, true},
        // Written: no link, a regular file only.
        {"SEALWIRE_LOG_FILE", Kind::Regular, true},
        {"SEALWIRE_LOG_FILE", Kind::WideMode, true},
        {"SEALWIRE_LOG_FILE", Kind::Link, false},
        {"SEALWIRE_LOG_FILE", Kind::FifoAlone, false},
        {"SEALWIRE_LOG_FILE", Kind::FifoWithPartner, false},
        // Read: a regular file, reached through a link or not.
        {"SEALWIRE_TLS_CLIENT_CERT", Kind::Regular, true},
        {"SEALWIRE_TLS_CLIENT_CERT", Kind::Link, true},
        {"SEALWIRE_TLS_CLIENT_CERT", Kind::FifoAlone, false},
        {"SEALWIRE_TLS_CLIENT_CERT", Kind::FifoWithPartner, false},
        {"SEALWIRE_TLS_CLIENT_KEY", Kind::WideMode, true},
        {"SEALWIRE_TLS_CLIENT_KEY", Kind::Link, true},
        {"SEALWIRE_TLS_CLIENT_KEY", Kind::FifoAlone, false},
        {"SEALWIRE_TLS_CLIENT_KEY", Kind::FifoWithPartner, false},
        {"SEALWIRE_TLS_CA_FILE", Kind::Regular, true},
        {"SEALWIRE_TLS_CA_FILE", Kind::FifoAlone, false},
        {"SEALWIRE_TLS_CA_FILE", Kind::FifoWithPartner, false},
        {"SEALWIRE_TLS_PINS_FILE", Kind::Regular, true},
        {"SEALWIRE_TLS_PINS_FILE", Kind::Link, true},
        {"SEALWIRE_TLS_PINS_FILE", Kind::FifoAlone, false},
        {"SEALWIRE_TLS_PINS_FILE", Kind::FifoWithPartner, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.variable) + " naming " + name_of(c.kind));
        const std::string base = dir_.file("case" + std::to_string(++n));
        const std::string path = base + ".setting", target = base + ".target";
        const std::string contents = good_[c.variable];
        const std::string target_text = contents.empty() ? "# not to be touched\n" : contents;
        int partner = -1;
        const bool fifo = c.kind == Kind::FifoAlone || c.kind == Kind::FifoWithPartner;
        const bool writes = contents.empty();
        if (c.kind == Kind::Regular && !writes) testsupport::write_file(path, contents);
        if (c.kind == Kind::WideMode) {
            testsupport::write_file(path, target_text);
            ASSERT_EQ(0, ::chmod(path.c_str(), 0644));
        }
        if (c.kind == Kind::Link) {
            testsupport::write_file(target, target_text);
            ASSERT_EQ(0, ::chmod(target.c_str(), 0644));
            ASSERT_EQ(0, ::symlink(target.c_str(), path.c_str()));
        }
        if (fifo) {
            ASSERT_TRUE(testsupport::make_fifo(path));
        }
        if (c.kind == Kind::FifoWithPartner) {
            // A reader for a file that is written, a writer that sends
            // nothing yet for one that is read.
            partner = writes ? ::open(path.c_str(), O_RDONLY | O_NONBLOCK)
                             : ::open(path.c_str(), O_RDWR | O_NONBLOCK);
            ASSERT_GE(partner, 0);
        }
        bool returned = false;
        const std::vector<std::string> errors =
            run_with(c.variable, path, path, &partner, &returned);
        if (partner >= 0) ::close(partner);
        EXPECT_TRUE(returned) << "waited on the FIFO";
        if (c.accepted) {
            EXPECT_TRUE(errors.empty()) << testing::PrintToString(errors);
        } else {
            EXPECT_EQ(1u, errors.size()) << testing::PrintToString(errors);
        }
        if (c.kind == Kind::Link) {
            // What the link names is left as it was.
            EXPECT_EQ(target_text, testsupport::read_file(target));
            EXPECT_EQ(0644, mode_of(target));
        }
        if (c.kind == Kind::WideMode && writes) {
            EXPECT_EQ(0644, mode_of(path));
            if (!c.accepted) {
                EXPECT_EQ(target_text, testsupport::read_file(path));
            }
        }
        if (c.kind == Kind::Regular && std::string(c.variable) == "SSLKEYLOGFILE") {
            EXPECT_EQ(0, mode_of(path) & 077);  // made by the start, owner-only
        }
    }
}

// The refusals say why, in the key log's one ERROR line.
TEST_F(SettingFiles, TheKeyLogSaysWhyItIsRefused) {
    const std::string wide = dir_.file("wide"), link = dir_.file("link"), fifo = dir_.file("fifo");
    testsupport::write_file(wide, "");
    ASSERT_EQ(0, ::chmod(wide.c_str(), 0640));
    ASSERT_EQ(0, ::symlink(dir_.file("elsewhere").c_str(), link.c_str()));
    ASSERT_TRUE(testsupport::make_fifo(fifo));
    struct Case {
        std::string path, why;
    } cases[] = {
        {wide, "has mode 0640: open to others than its owner (0600 or narrower needed)"},
        {link, "is a symbolic link"},
        {fifo, "is a FIFO that no reader holds open"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        int partner = -1;
        bool returned = false;
        const std::vector<std::string> errors =
            run_with("SSLKEYLOGFILE", c.path, fifo, &partner, &returned);
        EXPECT_TRUE(returned);
        EXPECT_EQ(std::vector<std::string>{"SSLKEYLOGFILE=" + c.path + " " + c.why +
                                           "; TLS secrets are not logged"},
                  errors);
    }
    // A dangling link makes no file where it points.
    EXPECT_NE(0, ::access(dir_.file("elsewhere").c_str(), F_OK));
}

}  // namespace
