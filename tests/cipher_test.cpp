// DES-CBC and AES-128-CBC buffer encryption against the openssl command line,
// the family's failure paths and log lines, and random key bytes.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <ostream>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sealwire.h"
#include "test_support.h"

using testsupport::LogCapture;
using testsupport::log_message;

namespace {

using CipherFn = int (*)(const char *, const unsigned char *, int, unsigned char **, int *);

// One row of test parameters: the two exports with the names they log under, plus what `openssl
// enc` needs to do the same job. The test bodies take expected sizes and key cuts from `key_len`
// and `block`, so these must agree with the cipher in `enc_args`.
struct Cipher {
    const char *label;
    CipherFn encrypt;
    CipherFn decrypt;
    const char *encrypt_name;
    const char *decrypt_name;
    const char *enc_args;  // openssl enc cipher and provider options
    int key_len;
    int block;
    // Two hex digits for each byte of a block: 16 digits for the 8-byte block, 32 for the 16-byte
    // one.
    const char *iv_hex;
};

// Single DES lives in OpenSSL 3's legacy provider. Naming a provider on the command line stops the
// default one from loading by itself, so both are named.
const Cipher kDes{"DES",
                  ssl_des_encrypt,
                  ssl_des_decrypt,
                  "ssl_des_encrypt",
                  "ssl_des_decrypt",
                  "-des-cbc -provider legacy -provider default",
                  8,
                  8,
                  "0001020304050607"};
const Cipher kAes{"AES",
                  ssl_aes_encrypt,
                  ssl_aes_decrypt,
                  "ssl_aes_encrypt",
                  "ssl_aes_decrypt",
                  "-aes-128-cbc",
                  16,
                  16,
                  "30313233343536370000000000000000"};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the struct's raw bytes.
void PrintTo(const Cipher &c, std::ostream *os) { *os << c.label; }

// Borrows the string's storage: the pointer holds only while `s` lives unchanged.
const unsigned char *bytes(const std::string &s) {
    return reinterpret_cast<const unsigned char *>(s.data());
}

// The raw key the library must use: the key string's first key_len bytes,
// completed with zero bytes.
std::string key_hex(const std::string &key, int key_len) {
    // `substr` shortens a long key and leaves a short one alone, then `resize` completes it: "k3y"
    // with a `key_len` of 8 becomes three bytes and five zero bytes, 16 hex digits.
    std::string k = key.substr(0, static_cast<size_t>(key_len));
    k.resize(static_cast<size_t>(key_len), '\0');
    return testsupport::to_hex(k);
}

// What `openssl enc` makes of input with the library's key and IV.
std::string openssl_enc(const Cipher &c, const std::string &key, const std::string &input,
                        bool decrypt) {
    testsupport::TempDir dir;
    testsupport::write_file(dir.file("in"), input);
    // `-K` passes the raw key, so no password derivation takes place and no salt header precedes
    // the ciphertext; the output can be compared byte for byte. The data goes through files
    // because it may hold zero bytes.
    std::string cmd = std::string("openssl enc ") + c.enc_args + (decrypt ? " -d" : "") +
                      " -K " + key_hex(key, c.key_len) + " -iv " + c.iv_hex + " -in " +
                      testsupport::shell_quote(dir.file("in")) + " -out " +
                      testsupport::shell_quote(dir.file("out"));
    // ASSERT macros need a function returning void, so a failed command is only recorded here and
    // the caller goes on with whatever was read.
    EXPECT_EQ(0, testsupport::run(cmd + " 2>&1")) << cmd;
    return testsupport::read_file(dir.file("out"));
}

// Runs one export; the buffer's capacity is given by the caller (what the
// export documents) so that the bytes past the result can be checked.
struct Result {
    int rc = 0;
    int len = -99;
    std::string out;   // the result bytes
    std::string tail;  // the bytes past the result up to `capacity`
    bool got_buffer = false;
};

// `capacity` must not exceed what the export allocated, since the bytes up to it are read; 0
// leaves `tail` empty. The key is passed as a C string and so ends at its first zero byte.
Result call(CipherFn fn, const std::string &key, const std::string &data, size_t capacity) {
    Result r;
    unsigned char *out = reinterpret_cast<unsigned char *>(&r);  // must be overwritten
    r.rc = fn(key.c_str(), bytes(data), static_cast<int>(data.size()), &out, &r.len);
    r.got_buffer = out != nullptr;
    // Only a successful call hands over a buffer to free. After a failure `out` may still hold its
    // starting value, a stack address that must not reach `ssl_free_buffer`.
    if (r.rc == 0 && out != nullptr) {
        r.out.assign(reinterpret_cast<char *>(out), static_cast<size_t>(r.len));
        // The comparison keeps the unsigned subtraction from wrapping when `capacity` is 0 or
        // smaller than the result.
        if (capacity > static_cast<size_t>(r.len))
            r.tail.assign(reinterpret_cast<char *>(out) + r.len, capacity - r.len);
        ssl_free_buffer(out);
    }
    return r;
}

// `WithParamInterface` adds only the parameter; the test base class comes through
// `StartedLibrary`, so deriving from `TestWithParam` as well would bring it in twice.
class CipherTest : public testsupport::StartedLibrary,
                   public ::testing::WithParamInterface<Cipher> {};

// The label becomes the last part of the test's name, so it must be unique and made of letters and
// digits only.
std::string cipher_name(const ::testing::TestParamInfo<Cipher> &info) { return info.param.label; }

INSTANTIATE_TEST_SUITE_P(Family, CipherTest, ::testing::Values(kDes, kAes), cipher_name);

// Works against the command line in both directions, so an error that encryption and decryption
// share, such as a wrong IV, cannot cancel itself out.
TEST_P(CipherTest, CiphertextMatchesOpensslAndEachDecryptsTheOther) {
    const Cipher &c = GetParam();
    // 7, 8, 9 and 15, 16, 17 lie on and around the block borders of the two ciphers.
    const std::vector<size_t> lengths = {1, 7, 8, 9, 15, 16, 17, 1000, 3, 250, 4097};
    // A short key (zero-completed), an exact one and a longer one.
    const std::vector<std::string> keys = {"k3y", std::string("0123456789abcdef").substr(0, c.key_len),
                                           "a key string longer than any key length"};
    for (const std::string &key : keys) {
        for (size_t len : lengths) {
            SCOPED_TRACE(key + " / " + std::to_string(len));
            const std::string plain = testsupport::pattern_bytes(len, static_cast<unsigned>(len));
            // Padding adds at least one byte, so a whole number of blocks grows by a full block:
            // with 8-byte blocks, 7 bytes give 8 and 16 bytes give 24.
            const size_t cipher_len = (len / c.block + 1) * c.block;
            Result enc = call(c.encrypt, key, plain, cipher_len);
            ASSERT_EQ(0, enc.rc);
            EXPECT_EQ(static_cast<int>(cipher_len), enc.len);
            const std::string theirs = openssl_enc(c, key, plain, false);
            EXPECT_EQ(testsupport::to_hex(theirs), testsupport::to_hex(enc.out));

            // The decrypt buffer is as long as the ciphertext. For 9 bytes under DES that is 16,
            // which leaves a tail of 7 bytes to check.
            Result dec = call(c.decrypt, key, theirs, theirs.size());
            ASSERT_EQ(0, dec.rc);
            EXPECT_EQ(testsupport::to_hex(plain), testsupport::to_hex(dec.out));
            // The rest of the len-byte buffer: zero bytes, never padding.
            EXPECT_EQ(std::string(theirs.size() - len, '\0'), dec.tail);
            EXPECT_EQ(plain, openssl_enc(c, key, enc.out, true));
        }
    }
}

// The suffixes "one" and "two" start right after the last byte that counts, so both calls must use
// the same key.
TEST_P(CipherTest, OnlyTheKeyLengthOfTheStringCounts) {
    const Cipher &c = GetParam();
    const std::string prefix = std::string("ABCDEFGHIJKLMNOP").substr(0, c.key_len);
    const std::string plain = "same key bytes, same ciphertext";
    Result a = call(c.encrypt, prefix + "one", plain, 0);
    Result b = call(c.encrypt, prefix + "two", plain, 0);
    ASSERT_EQ(0, a.rc);
    ASSERT_EQ(0, b.rc);
    EXPECT_EQ(a.out, b.out);
    // One character less changes the key: the last byte becomes zero.
    Result shorter = call(c.encrypt, prefix.substr(0, c.key_len - 1), plain, 0);
    ASSERT_EQ(0, shorter.rc);
    // DES ignores the lowest bit of each key byte. The dropped character is 'H' (0x48) for DES,
    // which differs from zero in bits that do count, so the ciphertext must change.
    EXPECT_NE(a.out, shorter.out);
}

TEST_P(CipherTest, ShortKeyIsNotReadPastItsTerminator) {
    const Cipher &c = GetParam();
    // "ab" and its zero byte end right before a page that cannot be read.
    const long page = sysconf(_SC_PAGESIZE);
    void *mem = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, mem);
    // Any access to the second page now faults, so an export that copied a full `key_len` bytes
    // from the string would crash the test.
    ASSERT_EQ(0, mprotect(static_cast<char *>(mem) + page, page, PROT_NONE));
    // Three bytes before the border: 'a', 'b' and the terminator fill the last bytes of the
    // readable page.
    char *key = static_cast<char *>(mem) + page - 3;
    std::memcpy(key, "ab", 3);
    const std::string plain = "guarded key";
    unsigned char *out = nullptr;
    int out_len = 0;
    ASSERT_EQ(0, c.encrypt(key, bytes(plain), static_cast<int>(plain.size()), &out, &out_len));
    EXPECT_EQ(testsupport::to_hex(openssl_enc(c, "ab", plain, false)),
              testsupport::to_hex(out, static_cast<size_t>(out_len)));
    ssl_free_buffer(out);
    munmap(mem, 2 * page);
}

// All three inputs must end in the same way: -1, a null buffer pointer, an untouched length and a
// single log line from the final decryption step.
TEST_P(CipherTest, DecryptFailuresReleaseTheBufferAndKeepTheLength) {
    const Cipher &c = GetParam();
    const std::string key = "the right key!!!";
    const std::string plain = "a message of some forty bytes or so.....";
    // The 40 bytes of plaintext become 48 under either cipher, so the cases below pass 47, 5 and
    // 48 bytes.
    const std::string good = openssl_enc(c, key, plain, false);
    struct Case {
        const char *what;
        std::string key;
        std::string data;
    } cases[] = {
        {"not a whole number of blocks", key, good.substr(0, good.size() - 1)},
        {"shorter than a block", key, good.substr(0, 5)},
        {"wrong key", "the wrong key!!!", good},
    };
    // The two keys already differ within their first 8 bytes, so DES sees a wrong key too. A wrong
    // key is noticed only through bad padding, and about one in 256 would pass by chance; the
    // fixed inputs keep the outcome the same on every run, but changing them could hit such a
    // case.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // Starts non-null, so the null check below proves that the export cleared the pointer
        // itself.
        unsigned char *out = reinterpret_cast<unsigned char *>(&out);
        int out_len = 77;
        LogCapture log;
        EXPECT_EQ(-1, c.decrypt(k.key.c_str(), bytes(k.data), static_cast<int>(k.data.size()),
                                &out, &out_len));
        auto lines = log.lines();
        EXPECT_EQ(nullptr, out);
        EXPECT_EQ(77, out_len);
        ASSERT_EQ(1u, lines.size()) << log.text();
        EXPECT_EQ("EVP_DecryptFinal_ex error", log_message(lines[0]));
        EXPECT_NE(std::string::npos,
                  lines[0].find(std::string("SSL ERROR\t<") + c.decrypt_name + ">\t"));
    }
}

// Unlike a failed decryption, which sets the buffer pointer to null, a refused parameter must
// leave both outputs as they were.
TEST_P(CipherTest, ParameterErrorsWriteNothing) {
    const Cipher &c = GetParam();
    const unsigned char data[4] = {1, 2, 3, 4};
    // Its own address serves as a recognisable non-null value; it is compared and never followed.
    unsigned char *sentinel = reinterpret_cast<unsigned char *>(&sentinel);
    struct Case {
        const char *what;
        const char *key;
        const unsigned char *data;
        int len;
        bool null_out;
        bool null_len;
    } cases[] = {
        {"null key", nullptr, data, 4, false, false},
        {"empty key", "", data, 4, false, false},
        {"null data", "key", nullptr, 4, false, false},
        {"zero length", "key", data, 0, false, false},
        {"negative length", "key", data, -1, false, false},
        {"null out", "key", data, 4, true, false},
        {"null out_len", "key", data, 4, false, true},
    };
    for (const Case &k : cases) {
        for (int dir = 0; dir < 2; ++dir) {
            const char *name = dir == 0 ? c.encrypt_name : c.decrypt_name;
            SCOPED_TRACE(std::string(name) + ": " + k.what);
            unsigned char *out = sentinel;
            int out_len = 55;
            LogCapture log;
            EXPECT_EQ(-1, (dir == 0 ? c.encrypt : c.decrypt)(k.key, k.data, k.len,
                                                             k.null_out ? nullptr : &out,
                                                             k.null_len ? nullptr : &out_len));
            auto lines = log.lines();
            EXPECT_EQ(sentinel, out);
            EXPECT_EQ(55, out_len);
            // Must stop the test here, because the next lines index the first entry.
            ASSERT_EQ(1u, lines.size()) << log.text();
            EXPECT_EQ(std::string(name) + " parameter error", log_message(lines[0]));
            EXPECT_NE(std::string::npos, lines[0].find(std::string("\t<") + name + ">\t"));
        }
    }
    // An input whose ciphertext could not be counted in an int is refused
    // before a byte of it is read.
    unsigned char *out = sentinel;
    int out_len = 55;
    LogCapture log;
    // The padded size would be 2147483648 for both block sizes, one more than `INT_MAX`. `data`
    // holds only four bytes, so reading the claimed input would run past it.
    EXPECT_EQ(-1, c.encrypt("key", data, INT_MAX, &out, &out_len));
    auto lines = log.lines();
    EXPECT_EQ(sentinel, out);
    EXPECT_EQ(55, out_len);
    ASSERT_EQ(1u, lines.size()) << log.text();
    EXPECT_EQ(std::string(c.encrypt_name) + " parameter error", log_message(lines[0]));
}

// The two ciphers differ on purpose-made input that decrypts to nothing: DES succeeds with length
// 0 and a buffer still to be freed, AES returns -1 with a null buffer and keeps the length.
// Neither writes a log line.
TEST(CipherPadding, OneBlockOfPurePaddingDesGivesEmptyBufferAesRefuses) {
    LogCapture quiet;
    ssl_init();
    quiet.stop();
    const std::string key = "padkey";
    for (const Cipher *c : {&kDes, &kAes}) {
        SCOPED_TRACE(c->label);
        // Encrypting an empty input yields exactly one block, made of padding alone.
        const std::string block = openssl_enc(*c, key, "", false);
        ASSERT_EQ(static_cast<size_t>(c->block), block.size());
        unsigned char *out = nullptr;
        int out_len = 66;
        LogCapture log;
        int rc = c->decrypt(key.c_str(), bytes(block), c->block, &out, &out_len);
        std::string text = log.stop();
        EXPECT_EQ("", text);
        if (c == &kDes) {
            ASSERT_EQ(0, rc);
            EXPECT_EQ(0, out_len);
            ASSERT_NE(nullptr, out);
            // The whole 8-byte buffer is readable although the reported length is 0, and the
            // padding bytes must not show in it.
            EXPECT_EQ(std::string(8, '\0'), std::string(reinterpret_cast<char *>(out), 8));
            ssl_free_buffer(out);
        } else {
            EXPECT_EQ(-1, rc);
            EXPECT_EQ(nullptr, out);
            EXPECT_EQ(66, out_len);
        }
    }
    LogCapture quiet2;
    ssl_uninit();
}

TEST(CipherLifetime, WorksFromManyThreadsBeforeInitAndAfterTheLastUninit) {
    // Nothing has started the library in this process yet (each test runs
    // alone); the first use fetches the ciphers from several threads at once.
    const std::string plain = testsupport::pattern_bytes(100, 7);
    // The command line runs in a process of its own, so computing the expected values does not
    // start the library in this one.
    const std::string des_expected = openssl_enc(kDes, "threads", plain, false);
    const std::string aes_expected = openssl_enc(kAes, "threads", plain, false);
    // Sized before the threads start: each writes only its own element, so no lock is needed as
    // long as the vector is not resized.
    std::vector<std::string> results(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // Odd threads use DES and even ones AES, four each, so both first fetches are
            // contended.
            const Cipher &c = t % 2 ? kDes : kAes;
            results[t] = call(c.encrypt, "threads", plain, 0).out;
        });
    for (auto &th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(t % 2 ? des_expected : aes_expected, results[t]) << t;

    LogCapture quiet;
    ssl_init();
    ssl_uninit();
    quiet.stop();
    // Encryption and decryption must still work once the init has been matched by its uninit.
    EXPECT_EQ(des_expected, call(kDes.encrypt, "threads", plain, 0).out);
    EXPECT_EQ(plain, call(kAes.decrypt, "threads", aes_expected, 0).out);
}

// Accepted lengths run from 1 to 255; the refused ones include both neighbours, 0 and 256.
TEST(GenerateKey, BoundsAndRandomBytes) {
    const int bad[] = {0, 256, -1, INT_MIN};
    unsigned char buf[256];
    for (int len : bad) {
        SCOPED_TRACE(len);
        // A known fill makes any write by a refused call visible in the comparison below.
        std::memset(buf, 0xAB, sizeof buf);
        LogCapture log;
        EXPECT_EQ(-1, ssl_generate_key(buf, len));
        auto lines = log.lines();
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ("ssl_generate_key parameter error", log_message(lines[0]));
        EXPECT_EQ(std::string(256, '\xAB'), std::string(reinterpret_cast<char *>(buf), 256));
    }
    {
        LogCapture log;
        EXPECT_EQ(-1, ssl_generate_key(nullptr, 16));
        EXPECT_TRUE(testsupport::has_message(log.lines(), "ssl_generate_key parameter error"));
    }
    for (int len : {1, 255}) {
        SCOPED_TRACE(len);
        // Two draws differ and nothing past key_len is touched.
        unsigned char a[256], b[256];
        std::memset(a, 0xAB, sizeof a);
        std::memset(b, 0xAB, sizeof b);
        int differ = 0;
        // Two honest one-byte draws are equal once in 256 times, so up to four pairs are tried;
        // all four match by chance about once in 4.3 billion runs.
        for (int attempt = 0; attempt < 4 && differ == 0; ++attempt) {
            ASSERT_EQ(0, ssl_generate_key(a, len));
            ASSERT_EQ(0, ssl_generate_key(b, len));
            differ = std::memcmp(a, b, static_cast<size_t>(len));
        }
        EXPECT_NE(0, differ);
        // With a length of 1 this checks 255 untouched bytes, with 255 the single last one.
        EXPECT_EQ(std::string(256 - len, '\xAB'),
                  std::string(reinterpret_cast<char *>(a) + len, 256 - len));
    }
}

}  // namespace
