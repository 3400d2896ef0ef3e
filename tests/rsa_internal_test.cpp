// The block workers never write past the output room they are given.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rsa/rsa_key.h"
#include "sealwire.h"
#include "test_support.h"

using testsupport::run;
using testsupport::shell_quote;

namespace {

const unsigned char *bytes(const std::string &s) {
    return reinterpret_cast<const unsigned char *>(s.data());
}

}  // namespace

TEST(RsaBlocks, WorkersStopAtTheOutputRoom) {
    testsupport::TempDir dir;
    const std::string priv_file = dir.file("priv.pem"), pub_file = dir.file("pub.pem");
    std::string log;
    ASSERT_EQ(
        0, run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " +
                   shell_quote(priv_file) + " 2>&1 && openssl rsa -in " + shell_quote(priv_file) +
                   " -pubout -out " + shell_quote(pub_file) + " 2>&1",
               &log))
        << log;
    // The handle is a void pointer to the outside; casting it back to the key type lets the test
    // call the block workers directly and choose the output room itself.
    auto *priv = static_cast<sw::RsaKey *>(ssl_create_rsa_ctx(priv_file.c_str(), nullptr, 2));
    auto *pub = static_cast<sw::RsaKey *>(ssl_create_rsa_ctx(pub_file.c_str(), nullptr, 1));
    ASSERT_EQ(2, ssl_get_rsa_type(priv));
    ASSERT_EQ(1, ssl_get_rsa_type(pub));

    // A 1024-bit modulus makes 128-byte blocks, and PKCS#1 v1.5 padding takes at least 11 of them,
    // leaving 128 - 11 = 117 for data.
    const std::string plain = testsupport::pattern_bytes(117, 4);  // one full block
    unsigned char ct[128];
    int ct_len = 0;
    ASSERT_EQ(0, sw::rsa_encrypt_blocks(pub, bytes(plain), 117, ct, sizeof ct, &ct_len));
    ASSERT_EQ(128, ct_len);

    struct Case {
        int room;
        int rc;
    };
    // The block decrypts to 117 bytes, so a room of 116 is one short, 50 is far short and 117 fits
    // exactly.
    for (const Case &c : {Case{116, -1}, Case{50, -1}, Case{117, 0}}) {
        SCOPED_TRACE(c.room);
        // At 200 bytes the array is larger than the rooms tried, so a write past the stated room
        // lands in bytes the test owns and can inspect.
        unsigned char out[200];
        std::memset(out, 0xEE, sizeof out);
        int count = -5;
        EXPECT_EQ(c.rc, sw::rsa_decrypt_blocks(priv, ct, ct_len, out, c.room, &count));
        // Bytes below the room are not checked on failure; only those from index room upwards must
        // still hold the fill value.
        for (size_t i = static_cast<size_t>(c.room); i < sizeof out; ++i)
            ASSERT_EQ(0xEE, out[i]) << "written past the room at " << i;
        if (c.rc == 0) {
            EXPECT_EQ(117, count);
            EXPECT_EQ(plain, std::string(reinterpret_cast<char *>(out), 117));
        } else {
            EXPECT_EQ(-5, count) << "no count on failure";
        }
    }
    // Encryption likewise: 118 bytes need two blocks, the room holds one.
    unsigned char out[256];
    std::memset(out, 0xEE, sizeof out);
    int count = -5;
    const std::string longer = testsupport::pattern_bytes(118, 5);
    // 118 bytes split into 117 + 1 and need 256 bytes of output, twice the room given here.
    EXPECT_EQ(-1, sw::rsa_encrypt_blocks(pub, bytes(longer), 118, out, 128, &count));
    for (size_t i = 128; i < sizeof out; ++i) ASSERT_EQ(0xEE, out[i]) << i;
    EXPECT_EQ(-5, count);

    EXPECT_EQ(0, ssl_destory_rsa_ctx(pub));
    EXPECT_EQ(0, ssl_destory_rsa_ctx(priv));
}
