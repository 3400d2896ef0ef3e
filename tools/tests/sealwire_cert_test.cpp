// `sealwire cert` checked with the openssl command (verify, x509, pkey,
// s_client), what `--version` reports, and the help's rule for extra
// checked against the packets the tool makes.
#include "test_support.h"
#include "tool_process.h"

#include <sealwire.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

using testsupport::read_file;
using testsupport::TempDir;
using tooltest::contains;
using tooltest::sealwire;
using tooltest::ServeProcess;
using tooltest::sh;

namespace {

// Exit code of a shell command, its output discarded.
int status_of(const std::string &command) {
    return testsupport::run(command + " >/dev/null 2>&1");
}

mode_t mode_of(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

}  // namespace

TEST(SealwireCert, FilesVerifyWithOpensslAndNameWhatWasAsked) {
    struct Case {
        std::vector<std::string> args;
        bool ca;
        std::string cn;
        int days;
        std::vector<std::string> ips, dns;  // named in subjectAltName
        std::string other_ip;               // not named: verification must fail
        std::vector<std::string> shown_ips = {};  // as openssl prints them, when not as given
    };
    const Case cases[] = {
        {{}, false, "localhost", 365, {"127.0.0.1"}, {"localhost"}, "127.0.0.2"},
        {{"--ca"}, true, "localhost", 365, {"127.0.0.1"}, {"localhost"}, "10.0.0.1"},
        {{"--ca", "--cn", "meter-17", "--days", "30", "--ip", "127.0.0.5", "--ip", "192.168.7.9",
          "--dns", "meter-17.plant.example"},
         true, "meter-17", 30, {"127.0.0.5", "192.168.7.9"}, {"meter-17.plant.example"},
         "127.0.0.1"},
        {{"--days", "2", "--dns", "dev.local"}, false, "localhost", 2, {}, {"dev.local"},
         "127.0.0.1"},
        {{"--ip", "::1", "--ip", "2001:db8::7", "--ip", "127.0.0.1"}, false, "localhost", 365,
         {"::1", "2001:db8::7", "127.0.0.1"}, {}, "2001:db8::8",
         {"0:0:0:0:0:0:0:1", "2001:DB8:0:0:0:0:0:7", "127.0.0.1"}},
    };
    for (const Case &c : cases) {
        TempDir dir;
        const std::string out = dir.file("certs");  // made by the command
        std::vector<std::string> args = {"cert", "--out", out};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string line;
        for (const auto &a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        auto r = sealwire(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const std::string cert = out + "/cert.pem", key = out + "/key.pem";
        const std::string ca = c.ca ? out + "/ca.pem" : cert;  // what a client trusts
        EXPECT_TRUE(contains(r.out, cert) && contains(r.out, key)) << r.out;
        EXPECT_EQ(mode_of(key), 0600u);
        if (c.ca) {
            EXPECT_EQ(mode_of(out + "/ca-key.pem"), 0600u);
        }
        EXPECT_EQ(c.ca, testsupport::run("test -e " + out + "/ca.pem") == 0);

        // The chain, strictly, and each name asked for; nothing else.
        const std::string verify = "openssl verify -x509_strict -CAfile " + ca;
        EXPECT_EQ(sh(verify + " " + cert), cert + ": OK\n");
        for (const auto &ip : c.ips) EXPECT_EQ(status_of(verify + " -verify_ip " + ip + " " + cert), 0) << ip;
        for (const auto &d : c.dns)
            EXPECT_EQ(status_of(verify + " -verify_hostname " + d + " " + cert), 0) << d;
        EXPECT_NE(status_of(verify + " -verify_ip " + c.other_ip + " " + cert), 0);
        EXPECT_EQ(sh("openssl x509 -noout -subject -nameopt compat -in " + cert), "subject=/CN=" + c.cn + "\n");
        const std::string san = sh("openssl x509 -noout -ext subjectAltName -in " + cert);
        for (const auto &ip : c.shown_ips.empty() ? c.ips : c.shown_ips)
            EXPECT_TRUE(contains(san, "IP Address:" + ip)) << san;
        for (const auto &d : c.dns) EXPECT_TRUE(contains(san, "DNS:" + d)) << san;
        EXPECT_EQ(static_cast<size_t>(std::count(san.begin(), san.end(), ',')),
                  c.ips.size() + c.dns.size() - 1) << san;
        // Valid for the days asked: still an hour before the end, no longer an hour after.
        const long seconds = c.days * 86400L;
        EXPECT_EQ(status_of("openssl x509 -noout -checkend " + std::to_string(seconds - 3600) +
                            " -in " + cert), 0);
        EXPECT_NE(status_of("openssl x509 -noout -checkend " + std::to_string(seconds + 3600) +
                            " -in " + cert), 0);
        // The key file holds the certificate's key, unencrypted.
        EXPECT_EQ(sh("openssl pkey -pubout -in " + key + " -passin pass:"),
                  sh("openssl x509 -noout -pubkey -in " + cert));
        if (c.ca) {
            const std::string ext = sh("openssl x509 -noout -ext basicConstraints,keyUsage -in " + ca);
            EXPECT_TRUE(contains(ext, "CA:TRUE") && contains(ext, "Certificate Sign")) << ext;
            EXPECT_EQ(sh("openssl pkey -pubout -in " + out + "/ca-key.pem"),
                      sh("openssl x509 -noout -pubkey -in " + ca));
        }

        // A second run replaces nothing.
        const std::string before = read_file(cert);
        auto again = sealwire(args);
        EXPECT_EQ(again.exit_code, 1);
        EXPECT_TRUE(contains(again.err, "exists")) << again.err;
        EXPECT_EQ(read_file(cert), before);
    }
}

// What `serve --tls` needs: a TLS client that checks the chain and the
// address accepts it, and exchanges run over it.
TEST(SealwireCert, ServeTlsWithACaSignedCertificate) {
    TempDir dir;
    auto made = sealwire({"--quiet", "cert", "--ca", "--out", dir.path()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    ServeProcess server({"--tls", "--cert", dir.file("cert.pem"), "--cert-key", dir.file("key.pem")});
    ASSERT_TRUE(server.started()) << server.err();
    const std::string port = std::to_string(server.port());
    std::string out;
    EXPECT_EQ(testsupport::run("openssl s_client -connect 127.0.0.1:" + port +
                                   " -verify_return_error -verify_ip 127.0.0.1 -CAfile " +
                                   dir.file("ca.pem") + " </dev/null 2>&1",
                               &out), 0) << out;
    EXPECT_TRUE(contains(out, "Verify return code: 0 (ok)")) << out;
    // Trusting the certificate alone is not trusting the CA: refused.
    EXPECT_NE(status_of("openssl s_client -connect 127.0.0.1:" + port +
                        " -verify_return_error -CAfile " + dir.file("cert.pem") + " </dev/null"), 0);
    auto r = sealwire({"send", "--ip", "127.0.0.1", "--port", port, "--tls", "--data", "over tls"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "over tls");
}

TEST(SealwireVersion, NamesTheCommandTheLibraryAndOpenssl) {
    auto r = sealwire({"--version"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The library's version is the one its file carries.
    const std::string file = SEALWIRE_LIBRARY_FILE;
    const std::string library_version = file.substr(file.rfind(".so.") + 4);
    // The header's version is the library's, in its parts and as a string.
    EXPECT_EQ(library_version, SEALWIRE_VERSION_STRING);
    EXPECT_EQ(library_version, std::to_string(SEALWIRE_VERSION_MAJOR) + "." +
                                   std::to_string(SEALWIRE_VERSION_MINOR) + "." +
                                   std::to_string(SEALWIRE_VERSION_PATCH));
    EXPECT_TRUE(contains(r.out, "sealwire command " + library_version + "\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "library " + library_version + " (")) << r.out;
    EXPECT_TRUE(contains(r.out, file + ")\n")) << r.out;
    // `openssl version` shows the OpenSSL library that is loaded in parentheses:
    // the command of the OpenSSL built against (3.0 or 3.5).
    const std::string theirs = sh(std::string(SEALWIRE_TEST_OPENSSL) + " version");
    const size_t at = theirs.find("(Library: ");
    ASSERT_NE(at, std::string::npos) << theirs;
    const std::string loaded = theirs.substr(at + 10, theirs.rfind(')') - at - 10);
    EXPECT_TRUE(contains(r.out, loaded + "\n")) << r.out << " vs " << theirs;
}

// The help explains extra with an example; the example holds for the
// packets the tool makes.
TEST(SealwireHelp, ExtraRuleInTheHelpHoldsForRealPackets) {
    for (const std::vector<std::string> &cmd :
         {std::vector<std::string>{"send"}, {"packet", "gen"}, {"packet", "parse"}, {"serve"}}) {
        auto args = cmd;
        args.push_back("--help");
        auto help = sealwire(args);
        EXPECT_TRUE(contains(help.out, "extra: the head does not carry the value as given"))
            << help.out;
        EXPECT_TRUE(contains(help.out, "--extra 4 with a 10-byte plain body arrives as 6"))
            << help.out;
    }
    struct Case {
        std::vector<std::string> gen;
        std::string extra_seen;
    };
    const Case cases[] = {
        {{"--extra", "4", "--data", "ten bytes!"}, "extra 6,"},
        {{"--extra", "0", "--data", "ten bytes!"}, "extra 0,"},
        {{"--extra", "20", "--data", "ten bytes!"}, "extra 4294967286,"},  // wraps
        {{"--extra", "4", "--aes", "--key", "k", "--data", "ten bytes!"}, "extra 12,"},  // 16 - 4
    };
    for (const Case &c : cases) {
        std::vector<std::string> gen = {"packet", "gen"};
        gen.insert(gen.end(), c.gen.begin(), c.gen.end());
        auto packet = sealwire(gen);
        ASSERT_EQ(packet.exit_code, 0) << packet.err;
        auto parsed = sealwire({"packet", "parse", "--key", "k"}, packet.out);
        EXPECT_EQ(parsed.out, "ten bytes!");
        EXPECT_TRUE(contains(parsed.err, c.extra_seen)) << parsed.err;
    }
}
