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

// A fleet under one CA: a second device signed with the CA of the first,
// and a host certificate that a device asking for client certificates
// (serve --client-ca) accepts; openssl checks each purpose.
TEST(SealwireCert, DevicesAndAHostUnderOneExistingCa) {
    TempDir dir;
    const std::string m1 = dir.file("m1"), m2 = dir.file("m2"), host = dir.file("host");
    const std::string ca = m1 + "/ca.pem", ca_key = m1 + "/ca-key.pem";
    ASSERT_EQ(sealwire({"--quiet", "cert", "--ca", "--cn", "meter-1", "--out", m1}).exit_code, 0);
    auto second = sealwire({"--quiet", "cert", "--ca-cert", ca, "--ca-key", ca_key, "--cn",
                            "meter-2", "--ip", "127.0.0.1", "--out", m2});
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_TRUE(contains(second.out, "signed by " + ca)) << second.out;
    auto client = sealwire({"--quiet", "cert", "--client", "--ca-cert", ca, "--ca-key", ca_key,
                            "--out", host});
    ASSERT_EQ(client.exit_code, 0) << client.err;
    // Only the leaf files: the CA stays where it was.
    EXPECT_NE(status_of("test -e " + m2 + "/ca.pem"), 0);
    EXPECT_NE(status_of("test -e " + host + "/ca.pem"), 0);

    const std::string verify = "openssl verify -x509_strict -CAfile " + ca;
    EXPECT_EQ(sh(verify + " -purpose sslserver -verify_ip 127.0.0.1 " + m2 + "/cert.pem"),
              m2 + "/cert.pem: OK\n");
    EXPECT_EQ(sh(verify + " -purpose sslclient " + host + "/cert.pem"), host + "/cert.pem: OK\n");
    // A client certificate is no server's, and names no address.
    EXPECT_NE(status_of(verify + " -purpose sslserver " + host + "/cert.pem"), 0);
    EXPECT_EQ(sh("openssl x509 -noout -subject -nameopt compat -in " + host + "/cert.pem"),
              "subject=/CN=sealwire-host\n");
    EXPECT_EQ(sh("openssl x509 -noout -ext subjectAltName -in " + host + "/cert.pem"), "");
    EXPECT_EQ(sh("openssl x509 -noout -issuer -nameopt compat -in " + m2 + "/cert.pem"),
              "issuer=/CN=meter-1 CA\n");

    // The second device asks for client certificates under the CA: the
    // host's is accepted and named in the log, none at all is refused.
    ServeProcess server({"--tls", "--cert", m2 + "/cert.pem", "--cert-key", m2 + "/key.pem",
                         "--client-ca", ca});
    ASSERT_TRUE(server.started()) << server.err();
    const std::vector<std::string> send = {"send", "--ip", "127.0.0.1", "--port",
                                           std::to_string(server.port()), "--tls", "--verify",
                                           "host", "--ca", ca, "--data", "from the host"};
    auto with_cert = send;
    with_cert.insert(with_cert.end(), {"--client-cert", host + "/cert.pem", "--client-key",
                                       host + "/key.pem"});
    auto r = sealwire(with_cert);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "from the host");
    EXPECT_NE(sealwire(send).exit_code, 0);
    server.stop();
    EXPECT_TRUE(contains(server.out(), "client=\"/CN=sealwire-host\"")) << server.out();
}

TEST(SealwireCert, AnExistingCaThatCannotSignIsRefusedBeforeAnythingIsMade) {
    TempDir dir;
    const std::string a = dir.file("a"), b = dir.file("b");
    ASSERT_EQ(sealwire({"--quiet", "cert", "--ca", "--out", a}).exit_code, 0);
    ASSERT_EQ(sealwire({"--quiet", "cert", "--ca", "--out", b}).exit_code, 0);
    const std::string encrypted = dir.file("encrypted-key.pem");
    sh("openssl pkey -in " + a + "/ca-key.pem -aes128 -passout pass:secret -out " + encrypted);
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string said;
    };
    const Case cases[] = {
        {{"--ca-cert", a + "/cert.pem", "--ca-key", a + "/key.pem"}, 1, "is not a CA certificate"},
        {{"--ca-cert", a + "/ca.pem", "--ca-key", b + "/ca-key.pem"}, 1, "is not the private key of"},
        {{"--ca-cert", a + "/ca.pem", "--ca-key", encrypted}, 1, "unencrypted PEM private key"},
        {{"--ca-cert", a + "/ca-key.pem", "--ca-key", a + "/ca-key.pem"}, 1, "reading the CA certificate"},
        {{"--ca-cert", a + "/ca.pem"}, 2, "--ca-cert requires --ca-key"},
        {{"--ca", "--ca-cert", a + "/ca.pem", "--ca-key", a + "/ca-key.pem"}, 2, "excludes"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"--quiet", "cert", "--out", dir.file("never")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = sealwire(args);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.said << ": " << r.err;
        EXPECT_TRUE(contains(r.err, c.said)) << r.err;
        EXPECT_NE(status_of("test -e " + dir.file("never")), 0) << c.said;
    }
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
