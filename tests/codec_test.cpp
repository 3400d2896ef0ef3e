// MD5 text digests against RFC 1321 and Python's hashlib.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "sealwire.h"
#include "test_support.h"

using testsupport::LogCapture;
using testsupport::log_message;

namespace {

class Codec : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        LogCapture quiet;
        ssl_init();
    }
    static void TearDownTestSuite() {
        LogCapture quiet;
        ssl_uninit();
    }
};

// The library's digest text of data; checks the buffer's shape on the way.
std::string md5_text(const std::string &data) {
    char digest[40];
    std::memset(digest, 'X', sizeof digest);
    int len = -1;
    EXPECT_EQ(0, ssl_md5_digest(reinterpret_cast<const unsigned char *>(data.data()),
                                static_cast<int>(data.size()), digest, &len));
    EXPECT_EQ(32, len);
    EXPECT_EQ('\0', digest[32]);
    EXPECT_EQ('X', digest[33]) << "wrote past the terminating zero";
    for (int i = 0; i < 32; ++i)
        EXPECT_TRUE((digest[i] >= '0' && digest[i] <= '9') || (digest[i] >= 'a' && digest[i] <= 'f'))
            << "position " << i << ": " << digest[i];
    return std::string(digest, 32);
}

// Runs Python (Debian's) over files in dir, one output line per file.
std::vector<std::string> python_lines(const testsupport::TempDir &dir, size_t count,
                                      const std::string &expr) {
    std::string script = "import sys,hashlib,base64\n"
                         "for i in range(" + std::to_string(count) + "):\n"
                         "    d=open(sys.argv[1]+'/'+str(i),'rb').read()\n"
                         "    print(" + expr + ")\n";
    testsupport::write_file(dir.file("script.py"), script);
    std::string out;
    EXPECT_EQ(0, testsupport::run("/usr/bin/python3 " + testsupport::shell_quote(dir.file("script.py")) +
                                      " " + testsupport::shell_quote(dir.path()),
                                  &out));
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    EXPECT_EQ(count, lines.size());
    return lines;
}

}  // namespace

TEST_F(Codec, Md5MatchesRfc1321Suite) {
    struct {
        std::string data, md5;
    } rfc[] = {
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &v : rfc) EXPECT_EQ(v.md5, md5_text(v.data)) << v.data;
}

TEST_F(Codec, Md5MatchesHashlibForRandomDataWithZeroBytes) {
    testsupport::TempDir dir;
    std::vector<std::string> inputs;
    for (size_t len = 1; len <= 200; ++len) inputs.push_back(testsupport::pattern_bytes(len, 3));
    for (size_t len : {1000u, 65536u, 1000003u}) inputs.push_back(testsupport::pattern_bytes(len, 5));
    inputs.push_back(std::string("\0\0ab\0cd\0", 8));
    inputs.push_back(std::string(64, '\0'));
    for (size_t i = 0; i < inputs.size(); ++i)
        testsupport::write_file(dir.file(std::to_string(i)), inputs[i]);
    auto expected = python_lines(dir, inputs.size(), "hashlib.md5(d).hexdigest()");
    ASSERT_EQ(inputs.size(), expected.size());
    for (size_t i = 0; i < inputs.size(); ++i)
        EXPECT_EQ(expected[i], md5_text(inputs[i])) << "input " << i;
    // A zero byte inside is digested, not taken as an end.
    EXPECT_NE(md5_text(std::string("ab\0c", 4)), md5_text(std::string("ab\0d", 4)));
}

TEST_F(Codec, Md5RefusesBadArgumentsWritingNothing) {
    const unsigned char data[] = "abc";
    struct Case {
        const char *what;
        const unsigned char *data;
        int len;
        bool null_digest;
        bool null_len;
    } cases[] = {
        {"null data", nullptr, 3, false, false},
        {"empty input", data, 0, false, false},
        {"negative length", data, -5, false, false},
        {"null digest", data, 3, true, false},
        {"null digest_len", data, 3, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        char digest[40];
        std::memset(digest, 'X', sizeof digest);
        int len = 99;
        LogCapture log;
        EXPECT_EQ(-1, ssl_md5_digest(c.data, c.len, c.null_digest ? nullptr : digest,
                                     c.null_len ? nullptr : &len));
        auto lines = log.lines();
        ASSERT_EQ(1u, lines.size()) << log.text();
        EXPECT_EQ("ssl_md5_digest parameter error", log_message(lines[0]));
        EXPECT_NE(std::string::npos, lines[0].find("SSL ERROR\t<ssl_md5_digest>\t"));
        EXPECT_EQ(99, len);
        EXPECT_EQ(std::string(40, 'X'), std::string(digest, 40));
    }
}

TEST(FreeBuffer, NullDoesNothing) {
    LogCapture log;
    ssl_free_buffer(nullptr);
    EXPECT_EQ("", log.stop());
}
