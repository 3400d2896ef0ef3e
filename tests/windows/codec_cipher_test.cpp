// Base64, MD5, DES and AES through the DLL against what Python's base64 and
// hashlib and the openssl command made of the same bytes on the Linux side.
#include <gtest/gtest.h>

#include <string>

#include "sealwire.h"
#include "win_support.h"

using wintest::DebugLogCapture;
using wintest::from_hex;
using wintest::to_hex;

namespace {

// Passes fixture bytes to the DLL's C exports and compares what comes back with the expected
// columns. The suite starts the library once before its tests and stops it after the last. The
// helpers code and crypt turn the exports' out-pointer results into strings and release the
// library's buffer, so the tests compare plain values. Failure tests also read the captured log,
// and one reads the thread's detail error.
class Buffers : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ssl_init(); }
    static void TearDownTestSuite() { ssl_uninit(); }
};

using CodeFn = int (*)(const char *, int, char **, int *);

// The result of one Base64 call; checks the zero byte after text results.
std::string code(CodeFn fn, const std::string &in, int *rc) {
    char *out = nullptr;
    int len = -1;
    *rc = fn(in.data(), static_cast<int>(in.size()), &out, &len);
    // The marker equals no expected value, so a failed call shows up in the caller's comparison
    // even where rc is not checked.
    if (*rc != 0 || out == nullptr) return "<failed>";
    std::string r(out, static_cast<size_t>(len));
    EXPECT_EQ('\0', out[len]);
    ssl_free_buffer(out);
    return r;
}

// Gives the five-argument encoder the shape of CodeFn; the last argument 0 asks for output without
// line breaks.
int encode_one_line(const char *d, int n, char **o, int *l) {
    return ssl_base64_encodeEx(d, n, o, l, 0);
}

using CipherFn = int (*)(const char *, const unsigned char *, int, unsigned char **, int *);

// The key goes over as a zero-terminated string, the input with its length: only the input may
// hold zero bytes.
std::string crypt(CipherFn fn, const std::string &key, const std::string &in, int *rc) {
    unsigned char *out = nullptr;
    int len = -1;
    *rc = fn(key.c_str(), reinterpret_cast<const unsigned char *>(in.data()),
             static_cast<int>(in.size()), &out, &len);
    if (*rc != 0 || out == nullptr) return "<failed>";
    std::string r(reinterpret_cast<char *>(out), static_cast<size_t>(len));
    ssl_free_buffer(out);
    return r;
}

}  // namespace

TEST_F(Buffers, Base64MatchesPythonAndOpenssl) {
    auto rows = wintest::fixture_rows("base64.txt");
    for (const auto &row : rows) {
        ASSERT_EQ(3u, row.size());
        const std::string data = from_hex(row[0]), one_line = row[1], lines = from_hex(row[2]);
        SCOPED_TRACE("length " + std::to_string(data.size()));
        int rc = -1;
        EXPECT_EQ(lines, code(ssl_base64_encode, data, &rc));
        EXPECT_EQ(one_line, code(encode_one_line, data, &rc));
        EXPECT_EQ(data, code(ssl_base64_decode, lines, &rc));
        EXPECT_EQ(0, rc);
        EXPECT_EQ(data, code(ssl_base64_decodeEx, one_line, &rc));
        EXPECT_EQ(0, rc);
    }
    // The RFC 4648 vectors.
    const char *rfc[][2] = {{"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
                            {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    // Lengths 1 to 6 go twice through two, one and no padding characters.
    for (const auto &v : rfc) {
        int rc = -1;
        EXPECT_EQ(v[1], code(encode_one_line, v[0], &rc));
        EXPECT_EQ(v[0], code(ssl_base64_decodeEx, v[1], &rc));
    }
}

TEST_F(Buffers, Base64DecodeFailureLogsAndSetsTheDetailError) {
    // Non-zero values first, so that the 0 read at the end proves the failing call stored its own.
    SetLastDetailError(7, 7, 7);
    DebugLogCapture log;
    int rc = 0;
    // Zm9v is a whole group (foo); the single Y left over has too few bits for a byte, so the
    // final step fails.
    code(ssl_base64_decode, "Zm9vY", &rc);
    EXPECT_EQ(-1, rc);
    EXPECT_TRUE(wintest::has_message(log.lines(), "EVP_DecodeFinal error")) << log.text();
    int a = -1, b = -1, c = -1;
    ASSERT_EQ(0, ssl_get_detail_error(&a, &b, &c));
    EXPECT_EQ(0, a);
}

TEST_F(Buffers, Md5MatchesHashlib) {
    for (const auto &row : wintest::fixture_rows("md5.txt")) {
        ASSERT_EQ(2u, row.size());
        const std::string data = from_hex(row[0]);
        // Room for 32 hex digits and the zero byte that std::string(digest) stops at.
        char digest[33];
        int len = 0;
        ASSERT_EQ(0, ssl_md5_digest(reinterpret_cast<const unsigned char *>(data.data()),
                                    static_cast<int>(data.size()), digest, &len));
        EXPECT_EQ(32, len);
        EXPECT_EQ(row[1], std::string(digest)) << "length " << data.size();
    }
}

TEST_F(Buffers, DesAndAesMatchOpensslEnc) {
    auto rows = wintest::fixture_rows("ciphers.txt");
    ASSERT_GT(rows.size(), 40u);
    for (const auto &row : rows) {
        ASSERT_EQ(4u, row.size());
        const bool des = row[0] == "DES";
        const std::string key = from_hex(row[1]), plain = from_hex(row[2]);
        const std::string theirs = from_hex(row[3]);
        SCOPED_TRACE(row[0] + " key '" + key + "' length " + std::to_string(plain.size()));
        int rc = -1;
        EXPECT_EQ(to_hex(theirs),
                  to_hex(crypt(des ? ssl_des_encrypt : ssl_aes_encrypt, key, plain, &rc)));
        EXPECT_EQ(0, rc);
        // Decrypts openssl's bytes, not the DLL's own output, so matching mistakes in both
        // directions cannot cancel out.
        EXPECT_EQ(to_hex(plain),
                  to_hex(crypt(des ? ssl_des_decrypt : ssl_aes_decrypt, key, theirs, &rc)));
        EXPECT_EQ(0, rc);
    }
}

TEST_F(Buffers, WrongKeyFailsInTheFinalBlock) {
    auto rows = wintest::fixture_rows("ciphers.txt");
    for (const char *cipher : {"DES", "AES"}) {
        const std::vector<std::string> *row = nullptr;
        for (const auto &r : rows)
            if (r[0] == cipher && from_hex(r[2]).size() == 1000) row = &r;
        ASSERT_NE(nullptr, row) << cipher;
        // A new capture per cipher, so the AES round cannot pass on the message of the DES round.
        DebugLogCapture log;
        int rc = 0;
        crypt(row->at(0) == "DES" ? ssl_des_decrypt : ssl_aes_decrypt, "not the key!!!!!",
              from_hex(row->at(3)), &rc);
        EXPECT_EQ(-1, rc) << cipher;
        EXPECT_TRUE(wintest::has_message(log.lines(), "EVP_DecryptFinal_ex error")) << log.text();
    }
    // 255 is the largest length accepted; 256 must be refused before a byte is written, as key has
    // no room for it.
    unsigned char key[255];
    EXPECT_EQ(0, ssl_generate_key(key, 255));
    DebugLogCapture log;
    EXPECT_EQ(-1, ssl_generate_key(key, 256));
    EXPECT_TRUE(wintest::has_message(log.lines(), "ssl_generate_key parameter error"));
}
