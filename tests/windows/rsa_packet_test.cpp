// RSA with keys made by the openssl command, and packets checked both ways:
// the DLL parses packets laid out on the Linux side with hashlib and
// `openssl enc`, and writes packets that the driver takes apart afterwards.
#include <gtest/gtest.h>

#include <string>

#include "sealwire.h"
#include "win_support.h"

using wintest::from_hex;
using wintest::to_hex;

namespace {

// The library is started once before the first test of the suite and stopped after the last, so
// contexts made inside a test are gone by then.
class RsaPackets : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ssl_init(); }
    static void TearDownTestSuite() { ssl_uninit(); }
};

// Owns one RSA context for the length of a scope. The handle is kept as returned even when the key
// could not be read, so a test can ask for its type. It must not be copied, or the same handle
// would be destroyed twice.
struct Ctx {
    void *h;
    Ctx(const std::string &file, int type, const char *pass = nullptr)
        : h(ssl_create_rsa_ctx(wintest::fixture_path("rsa\\" + file).c_str(), pass, type)) {}
    ~Ctx() { ssl_destory_rsa_ctx(h); }
};

using RsaFn = int (*)(void *, const unsigned char *, int, unsigned char **, int *);

// Runs one RSA call and copies the DLL's buffer into a string before giving it back. A failure
// returns "<failed>", which then shows up as a mismatch in the caller's comparison.
std::string rsa(RsaFn fn, void *h, const std::string &in, int *rc) {
    unsigned char *out = nullptr;
    int len = -1;
    *rc = fn(h, reinterpret_cast<const unsigned char *>(in.data()), static_cast<int>(in.size()),
             &out, &len);
    // Has to come before the length is used: a len still at -1 would become a huge size_t.
    if (*rc != 0 || out == nullptr) return "<failed>";
    std::string r(reinterpret_cast<char *>(out), static_cast<size_t>(len));
    ssl_free_buffer(out);
    return r;
}

// The fixtures hold hex; callers get the raw bytes.
std::string value(const char *name) { return from_hex(wintest::fixture_value("rsa.txt", name)); }

}  // namespace

TEST_F(RsaPackets, RsaKeysFromWindowsPathsWorkWithOpensslsBlocks) {
    const std::string plain = value("plain"), short_in = value("short");
    Ctx pub("pub1024.pem", SSL_RSA_PUBLIC);
    Ctx priv("priv1024.pem", SSL_RSA_PRIVATE);
    Ctx enc_priv("enc1024_rsa.pem", SSL_RSA_PRIVATE, "windows pass");
    Ctx wrong_pass("enc1024_rsa.pem", SSL_RSA_PRIVATE, "wrong");
    EXPECT_EQ(SSL_RSA_PUBLIC, ssl_get_rsa_type(pub.h));
    EXPECT_EQ(SSL_RSA_PRIVATE, ssl_get_rsa_type(priv.h));
    EXPECT_EQ(SSL_RSA_PRIVATE, ssl_get_rsa_type(enc_priv.h));
    // Type 0 is how a key that could not be opened shows itself.
    EXPECT_EQ(0, ssl_get_rsa_type(wrong_pass.h));
    int rc = -1;
    // openssl's public-key blocks decrypt with either form of the private key.
    EXPECT_EQ(to_hex(plain), to_hex(rsa(ssl_rsa_decrypt, priv.h, value("by_openssl_pub1024"), &rc)));
    EXPECT_EQ(to_hex(plain),
              to_hex(rsa(ssl_rsa_decrypt, enc_priv.h, value("by_openssl_pub1024"), &rc)));
    // Private-key encryption has no random padding: exactly what the tool signs.
    EXPECT_EQ(to_hex(value("signed_priv1024")), to_hex(rsa(ssl_rsa_encrypt, priv.h, short_in, &rc)));
    EXPECT_EQ(to_hex(short_in),
              to_hex(rsa(ssl_rsa_decrypt, pub.h, value("signed_priv1024"), &rc)));
    // Both directions of one round trip stay inside the DLL.
    std::string by_pub = rsa(ssl_rsa_encrypt, pub.h, plain, &rc);
    // A 1024-bit key gives blocks of 128 bytes, so 384 means that the input was split over three
    // blocks.
    EXPECT_EQ(384u, by_pub.size());
    // Public-key padding is random, so the blocks have no fixed expected value and are checked by
    // decrypting them.
    EXPECT_EQ(to_hex(plain), to_hex(rsa(ssl_rsa_decrypt, priv.h, by_pub, &rc)));

    // A PKCS#1 public key file; the driver decrypts these blocks with openssl.
    Ctx pub2048("pub2048_rsa.pem", SSL_RSA_PUBLIC);
    EXPECT_EQ(SSL_RSA_PUBLIC, ssl_get_rsa_type(pub2048.h));
    const std::string plain_file = wintest::read_file(wintest::fixture_path("rsa\\plain.bin"));
    // The hex fixture and the file must be the same bytes, or a comparison with the file would say
    // nothing about what is encrypted here.
    ASSERT_EQ(plain, plain_file);
    // A failed encryption would still write the hex of "<failed>", so rc is checked right after.
    wintest::write_out("rsa.txt", {{"pub2048", to_hex(rsa(ssl_rsa_encrypt, pub2048.h, plain, &rc))}});
    EXPECT_EQ(0, rc);
}

TEST_F(RsaPackets, PacketsLaidOutByHandParse) {
    // Passed on as a C string, so the decoded key must not contain a zero byte.
    const std::string key = from_hex(wintest::fixture_value("packets.txt", "key"));
    const std::string body = from_hex(wintest::fixture_value("packets.txt", "body"));
    // The numbers must match those in the fixture packets. The bytes of each command differ, so a
    // wrong byte order shows: 0x01020304 would come out as 0x04030201.
    struct Case {
        const char *name;
        uint32_t cmd, extra;
    } cases[] = {{"plain", 0x01020304u, 0xDEADBEEFu}, {"aes", 0x0A0B0C0Du, 7u}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string packet = from_hex(wintest::fixture_value("packets.txt", c.name));
        std::string room(2048, '\x55');
        // buf_len carries the room in and the body's length out.
        ssl_msg msg{0, reinterpret_cast<unsigned char *>(&room[0]), static_cast<int32_t>(room.size()), 0};
        // The encrypt_type argument is the caller's; the head alone decides.
        ASSERT_EQ(SSL_PACKET_OK,
                  ssl_parse_packet(reinterpret_cast<const unsigned char *>(packet.data()),
                                   static_cast<int>(packet.size()), key.c_str(), SSL_BODY_AES, &msg));
        EXPECT_EQ(c.cmd, msg.cmd);
        EXPECT_EQ(c.extra, msg.extra);
        // Stops the case here on a wrong length, so the comparison below covers exactly the body.
        ASSERT_EQ(static_cast<int32_t>(body.size()), msg.buf_len);
        EXPECT_EQ(to_hex(body), to_hex(room.substr(0, body.size())));
    }
}

TEST_F(RsaPackets, GeneratedPacketsAreWhatTheDriverExpects) {
    const std::string key = from_hex(wintest::fixture_value("packets.txt", "key"));
    std::string body = from_hex(wintest::fixture_value("packets.txt", "body"));
    std::vector<std::pair<std::string, std::string>> out;
    struct Case {
        const char *name;
        int encrypt_type;
        uint32_t cmd, extra;
    } cases[] = {{"plain", SSL_BODY_PLAIN, 0x11223344u, 0u}, {"aes", SSL_BODY_AES, 0x55667788u, 100u}};
    uint32_t last_seq = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string room(4096, '\xAA');
        // The room on the way in, the packet's length after the call.
        int len = static_cast<int>(room.size());
        ssl_msg msg{c.cmd, reinterpret_cast<unsigned char *>(&body[0]),
                    static_cast<int32_t>(body.size()), c.extra};
        ASSERT_EQ(SSL_PACKET_OK, ssl_generate_packet(reinterpret_cast<unsigned char *>(&room[0]),
                                                     &len, key.c_str(), c.encrypt_type, &msg));
        const std::string packet = room.substr(0, static_cast<size_t>(len));
        out.emplace_back(c.name, to_hex(packet));
        char words[32];
        // Hex without leading zeros: the two cases give "11223344 0" and "55667788 64", as 100 is
        // 0x64.
        std::snprintf(words, sizeof words, "%x %x", c.cmd, c.extra);
        out.emplace_back(std::string(c.name) + "_cmd_extra", words);
        // Sequence numbers count up across packets of the process.
        const auto *p = reinterpret_cast<const unsigned char *>(packet.data());
        // Bytes 8 to 11 hold the number, highest byte first: 00 00 01 02 reads as 258. The top
        // byte is widened to unsigned before the shift, since shifting it as an int could reach
        // the sign bit.
        const uint32_t seq = (uint32_t{p[8]} << 24) | (uint32_t{p[9]} << 16) | (p[10] << 8) | p[11];
        // Zero stands for no packet yet. The first number is not checked, since earlier calls in
        // the process may have moved the counter.
        if (last_seq != 0) {
            EXPECT_EQ(last_seq + 1, seq);
        }
        last_seq = seq;
        // And the DLL reads back what it wrote.
        std::string back(2048, '\0');
        ssl_msg parsed{0, reinterpret_cast<unsigned char *>(&back[0]), 2048, 0};
        // p points into packet, which has to stay alive and unchanged until this call is done.
        ASSERT_EQ(SSL_PACKET_OK, ssl_parse_packet(p, len, key.c_str(), c.encrypt_type, &parsed));
        EXPECT_EQ(body, back.substr(0, static_cast<size_t>(parsed.buf_len)));
    }
    // Reached only when no ASSERT has left the test, so a case that could not be generated or
    // parsed writes no file.
    wintest::write_out("packets.txt", out);
}
