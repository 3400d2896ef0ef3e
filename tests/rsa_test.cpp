// RSA key contexts and block-wise RSA, checked against the openssl command
// and Python's cryptography package.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "sealwire.h"
#include "stdout_capture.h"
#include "test_support.h"

using testsupport::LogCapture;
using testsupport::pattern_bytes;
using testsupport::read_file;
using testsupport::run;
using testsupport::shell_quote;
using testsupport::StdoutCapture;
using testsupport::write_file;

namespace {

// Protects the two encrypted key files. It contains a space, which is why every command that
// passes it to openssl quotes the whole pass: argument for the shell.
const char kPass[] = "correct horse";

// Key files, made once per test binary with the openssl command.
struct Keys {
    // The key files live in this directory, so the paths below are usable only as long as this
    // object exists.
    testsupport::TempDir dir;
    std::string priv1024, priv1024_rsa, pub1024, pub1024_rsa;  // one 1024-bit pair
    // Both are re-encoded from priv1024, so whatever pub1024 encrypts can be read through them
    // once the passphrase is given.
    std::string enc_pkcs8, enc_rsa;                            // that key, protected
    std::string other_priv1024, other_pub1024;                 // an unrelated pair
    std::string priv2048, pub2048;
    std::string ec_priv, ec_pub;
};

// A pointer, not a static object, so that the key directory is made after ssl_init and gone before
// ssl_uninit. Null outside the suite, so only tests of the Rsa fixture may follow it.
Keys *keys = nullptr;
// Cleared by the first openssl command that fails and not set again; SetUp checks it, so one
// failed command stops all tests of the suite at their start.
bool keys_ok = true;

// Appends 2>&1 so that the tool's complaints land in the failure text. ADD_FAILURE does not
// return, so the caller goes on with its remaining commands and only keys_ok carries the failure
// forward.
void openssl(const std::string &args) {
    std::string out;
    int rc = run("openssl " + args + " 2>&1", &out);
    if (rc != 0) {
        keys_ok = false;
        ADD_FAILURE() << "openssl " << args << "\n" << out;
    }
}

// The public file is derived from the private one, so the two always match, and the order of the
// commands matters: the second reads what the first wrote.
void make_pair(const std::string &priv, const std::string &pub, int bits) {
    openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) + " -out " +
            shell_quote(priv));
    openssl("rsa -in " + shell_quote(priv) + " -pubout -out " + shell_quote(pub));
}

class Rsa : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ssl_init();
        keys = new Keys;
        Keys &k = *keys;
        auto f = [&](const char *name) { return k.dir.file(name); };
        k.priv1024 = f("priv1024.pem");
        k.pub1024 = f("pub1024.pem");
        make_pair(k.priv1024, k.pub1024, 1024);
        // This and the next three files hold the same 1024-bit key in other encodings. Tests mix
        // them freely, for example encrypting with priv1024 and decrypting with pub1024_rsa, so
        // they must all come from priv1024.
        k.priv1024_rsa = f("priv1024_rsa.pem");
        openssl("rsa -in " + shell_quote(k.priv1024) + " -traditional -out " +
                shell_quote(k.priv1024_rsa));
        k.pub1024_rsa = f("pub1024_rsa.pem");
        openssl("rsa -in " + shell_quote(k.priv1024) + " -RSAPublicKey_out -out " +
                shell_quote(k.pub1024_rsa));
        k.enc_pkcs8 = f("enc_pkcs8.pem");
        openssl("pkey -in " + shell_quote(k.priv1024) + " -aes-128-cbc -passout " +
                shell_quote(std::string("pass:") + kPass) + " -out " + shell_quote(k.enc_pkcs8));
        k.enc_rsa = f("enc_rsa.pem");
        openssl("rsa -in " + shell_quote(k.priv1024) + " -traditional -aes128 -passout " +
                shell_quote(std::string("pass:") + kPass) + " -out " + shell_quote(k.enc_rsa));
        // Unrelated to the first pair but of the same size, so a refusal of its contexts comes
        // from the key and not from the block length.
        k.other_priv1024 = f("other_priv1024.pem");
        k.other_pub1024 = f("other_pub1024.pem");
        make_pair(k.other_priv1024, k.other_pub1024, 1024);
        k.priv2048 = f("priv2048.pem");
        k.pub2048 = f("pub2048.pem");
        make_pair(k.priv2048, k.pub2048, 2048);
        // Well-formed PEM of the wrong kind: reading it as an RSA key must fail although the file
        // itself parses.
        k.ec_priv = f("ec_priv.pem");
        k.ec_pub = f("ec_pub.pem");
        openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " +
                shell_quote(k.ec_priv));
        openssl("pkey -in " + shell_quote(k.ec_priv) + " -pubout -out " + shell_quote(k.ec_pub));
    }
    static void TearDownTestSuite() {
        delete keys;
        keys = nullptr;
        ssl_uninit();
    }
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs on missing key
    // files.
    void SetUp() override { ASSERT_TRUE(keys_ok) << "key generation failed"; }
};

// A context released at scope end.
struct Ctx {
    // Owned by this object, so make it a named local and do not copy it. A key that could not be
    // read still gives a handle, with type 0; check the type, not the pointer.
    void *h;
    // The argument order differs from the library call: here the type comes before the passphrase,
    // so that the passphrase can be left out.
    Ctx(const std::string &file, int type, const char *pass = nullptr)
        : h(ssl_create_rsa_ctx(file.c_str(), pass, type)) {}
    ~Ctx() {
        // Releasing a null handle returns -1 and logs a parameter error, which would show up in
        // whatever LogCapture is active at that moment.
        if (h != nullptr) ssl_destory_rsa_ctx(h);
    }
};

struct Result {
    int rc;
    std::string bytes;
    bool zero_after;  // the byte after the result is a zero byte
};

// Serves both directions, as encrypt and decrypt have the same signature. Needs a handle and a
// non-empty input: for a null handle or a zero length the library leaves the out-pointers alone,
// and the checks in the failure branch would then fail.
Result call(int (*fn)(void *, const unsigned char *, int, unsigned char **, int *), void *h,
            const std::string &in) {
    // Neither start value can be a real result, so the checks below tell a cleared out-pointer
    // from an untouched one. The address 1 is never followed.
    unsigned char *out = reinterpret_cast<unsigned char *>(1);
    int out_len = -7;
    Result r{fn(h, reinterpret_cast<const unsigned char *>(in.data()), static_cast<int>(in.size()),
                &out, &out_len),
             "", false};
    if (r.rc == 0) {
        EXPECT_NE(nullptr, out);
        if (out != nullptr) {
            // The bytes and the zero after them must be read before ssl_free_buffer. The copy in r
            // lets tests compare results without owning library memory.
            r.bytes.assign(reinterpret_cast<char *>(out), static_cast<size_t>(out_len));
            r.zero_after = out[out_len] == 0;
            ssl_free_buffer(out);
        }
    } else {
        // After a refusal there must be nothing for the caller to free.
        EXPECT_EQ(nullptr, out);
        EXPECT_EQ(0, out_len);
    }
    return r;
}

Result encrypt(void *h, const std::string &in) { return call(ssl_rsa_encrypt, h, in); }
Result decrypt(void *h, const std::string &in) { return call(ssl_rsa_decrypt, h, in); }

// Runs `openssl pkeyutl <args>` on each k-byte block of `data`; the
// outputs back to back.
std::string pkeyutl_per_block(const std::string &data, size_t block, const std::string &args) {
    testsupport::TempDir tmp;
    std::string result;
    // The last piece may be shorter: 250 bytes in blocks of 117 are cut into 117, 117 and 16. Each
    // round overwrites the same two files, so the output is collected before the next round.
    for (size_t at = 0; at < data.size(); at += block) {
        write_file(tmp.file("in"), data.substr(at, block));
        std::string out;
        int rc = run("openssl pkeyutl " + args + " -in " + shell_quote(tmp.file("in")) + " -out " +
                         shell_quote(tmp.file("out")) + " 2>&1",
                     &out);
        EXPECT_EQ(0, rc) << args << "\n" << out;
        // A marker in place of the partial output, so that a later comparison cannot pass by
        // accident.
        if (rc != 0) return "<pkeyutl failed>";
        result += read_file(tmp.file("out"));
    }
    return result;
}

// Keeps the order of the log and every line in it, so comparing with a vector of expected messages
// also catches an extra line.
std::vector<std::string> logged_messages(LogCapture &log) {
    std::vector<std::string> m;
    for (const auto &l : log.lines()) m.push_back(testsupport::log_message(l));
    return m;
}

}  // namespace

// ---- key contexts -------------------------------------------------------

TEST_F(Rsa, ContextTypeFollowsWhatTheFileHolds) {
    const Keys &k = *keys;
    struct Case {
        const char *what;
        const char *file;  // null: a null path
        const char *pass;
        int type;
        // 0 stands for "no key", but a context made with type 0 reports 0 as well, so this number
        // alone does not prove that the read failed.
        int expected_type;
        bool openssl_errors;  // OpenSSL's error lines on standard output
    };
    // Named, not a temporary, because the table keeps only the c_str() pointer and reads it in the
    // loop below.
    const std::string missing = k.dir.file("no-such-key.pem");
    const Case cases[] = {
        {"public SubjectPublicKeyInfo", k.pub1024.c_str(), nullptr, 1, 1, false},
        {"public PKCS#1", k.pub1024_rsa.c_str(), nullptr, 1, 1, false},
        {"public key ignores a passphrase", k.pub1024.c_str(), "x", 1, 1, false},
        {"private PKCS#8", k.priv1024.c_str(), nullptr, 2, 2, false},
        {"private traditional", k.priv1024_rsa.c_str(), nullptr, 2, 2, false},
        {"encrypted PKCS#8, right passphrase", k.enc_pkcs8.c_str(), kPass, 2, 2, false},
        {"encrypted traditional, right passphrase", k.enc_rsa.c_str(), kPass, 2, 2, false},
        {"encrypted PKCS#8, wrong passphrase", k.enc_pkcs8.c_str(), "wrong", 2, 0, true},
        {"encrypted traditional, wrong passphrase", k.enc_rsa.c_str(), "wrong", 2, 0, true},
        {"encrypted PKCS#8, no passphrase", k.enc_pkcs8.c_str(), nullptr, 2, 0, true},
        {"encrypted traditional, no passphrase", k.enc_rsa.c_str(), nullptr, 2, 0, true},
        {"private key file as type 1", k.priv1024.c_str(), nullptr, 1, 0, true},
        {"traditional private key file as type 1", k.priv1024_rsa.c_str(), nullptr, 1, 0, true},
        {"public key file as type 2", k.pub1024.c_str(), nullptr, 2, 0, true},
        {"other types read a private key", k.priv1024.c_str(), nullptr, 3, 3, false},
        {"type 0 reads the key yet reports 0", k.priv1024.c_str(), nullptr, 0, 0, false},
        {"EC private key", k.ec_priv.c_str(), nullptr, 2, 0, true},
        {"EC public key", k.ec_pub.c_str(), nullptr, 1, 0, true},
        {"missing file", missing.c_str(), nullptr, 2, 0, false},
        {"missing file as type 1", missing.c_str(), nullptr, 1, 0, false},
        {"empty path", "", nullptr, 2, 0, false},
        {"null path", nullptr, nullptr, 1, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        StdoutCapture out;
        void *h = ssl_create_rsa_ctx(c.file, c.pass, c.type);
        // Standard output is given back before the first assertion, so that googletest's own
        // messages are not swallowed.
        std::string printed = out.stop();
        // Each case must give a handle, even a null path; the failure shows only in the type.
        ASSERT_NE(nullptr, h);
        EXPECT_EQ(c.expected_type, ssl_get_rsa_type(h));
        // Done before the log is read, so a line written by the release would be noticed too.
        EXPECT_EQ(0, ssl_destory_rsa_ctx(h));
        // OpenSSL's reasons go through the log, never to standard output.
        const std::vector<std::string> lines = log.lines();
        const std::string logged = log.stop();
        EXPECT_EQ("", printed);
        // Compares two bools, so it fails both when OpenSSL's lines are absent where expected and
        // when they appear where they should not.
        EXPECT_EQ(c.openssl_errors, logged.find(":error:") != std::string::npos) << logged;
        for (const std::string &line : lines)
            EXPECT_NE(std::string::npos, line.find(" SSL ERROR\t<ssl_create_rsa_ctx>\t<")) << line;
        if (!c.openssl_errors) {
            EXPECT_EQ("", logged) << "reading a key writes no log line";
        }
        // OpenSSL keeps this queue per thread; an entry left behind would be blamed on the next,
        // unrelated OpenSSL call.
        EXPECT_EQ(0u, ERR_peek_error()) << "nothing left in the error queue";
    }
}

// A key "file" that is a FIFO is unreadable, found at once: opening it
// would wait for a writer forever.
TEST_F(Rsa, KeyFileThatIsAFifoIsUnreadableWithoutWaiting) {
    testsupport::TempDir dir;
    const std::string fifo = dir.file("key.pem");
    ASSERT_TRUE(testsupport::make_fifo(fifo));
    for (int type : {1, 2}) {
        SCOPED_TRACE(type);
        // -1 stays if the call never finishes or gives no handle, so the final check for 0 also
        // proves that a context came back.
        int got_type = -1;
        EXPECT_TRUE(testsupport::returns_without_waiting_on_fifo(fifo, [&] {
            StdoutCapture out;
            void *h = ssl_create_rsa_ctx(fifo.c_str(), nullptr, type);
            if (h != nullptr) got_type = ssl_get_rsa_type(h);
            ssl_destory_rsa_ctx(h);
            // The error queue belongs to the thread, so it is cleared inside the lambda, where the
            // read ran.
            ERR_clear_error();
        }));
        EXPECT_EQ(0, got_type) << "no key read";
    }
}

TEST_F(Rsa, NullHandlesAndBadArgumentsAreParameterErrors) {
    {
        LogCapture log;
        EXPECT_EQ(-1, ssl_destory_rsa_ctx(nullptr));
        EXPECT_EQ(-1, ssl_get_rsa_type(nullptr));
        EXPECT_EQ((std::vector<std::string>{"ssl_destory_rsa_ctx parameter error",
                                            "ssl_get_rsa_type parameter error"}),
                  logged_messages(log));
        auto lines = log.lines();
        ASSERT_EQ(2u, lines.size());
        EXPECT_NE(std::string::npos, lines[0].find("SSL ERROR\t<ssl_destory_rsa_ctx>\t<"));
        EXPECT_NE(std::string::npos, lines[1].find("SSL ERROR\t<ssl_get_rsa_type>\t<"));
    }
    // A good context, so that each case below has exactly one bad argument and the refusal can
    // only come from that one.
    Ctx pub(keys->pub1024, 1);
    const unsigned char data[4] = {1, 2, 3, 4};
    // Both sinks are shared by all cases and never reset, so a single write by any call also fails
    // the checks of the cases after it.
    unsigned char *out_sink = reinterpret_cast<unsigned char *>(1);
    int len_sink = -7;
    struct Case {
        const char *what;
        void *h;
        const unsigned char *data;
        int len;
        unsigned char **out;
        int *out_len;
    };
    const Case cases[] = {
        {"null handle", nullptr, data, 4, &out_sink, &len_sink},
        {"null data", pub.h, nullptr, 4, &out_sink, &len_sink},
        {"zero length", pub.h, data, 0, &out_sink, &len_sink},
        {"negative length", pub.h, data, -1, &out_sink, &len_sink},
        {"null out", pub.h, data, 4, nullptr, &len_sink},
        {"null out_len", pub.h, data, 4, &out_sink, nullptr},
    };
    struct Fn {
        const char *name;
        int (*fn)(void *, const unsigned char *, int, unsigned char **, int *);
    };
    for (const Fn &f :
         {Fn{"ssl_rsa_encrypt", ssl_rsa_encrypt}, Fn{"ssl_rsa_decrypt", ssl_rsa_decrypt}}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(f.name) + ": " + c.what);
            LogCapture log;
            EXPECT_EQ(-1, f.fn(c.h, c.data, c.len, c.out, c.out_len));
            EXPECT_EQ(std::vector<std::string>{std::string(f.name) + " parameter error"},
                      logged_messages(log));
            EXPECT_EQ(reinterpret_cast<unsigned char *>(1), out_sink) << "nothing written";
            EXPECT_EQ(-7, len_sink) << "nothing written";
        }
    }
    // An input whose result could not be counted in an int is a parameter
    // error too, as for the ciphers, not a lack of memory; it is refused
    // before a byte of it is read (the out-pointers are cleared first).
    Ctx priv(keys->priv1024, 2);
    // Only four bytes stand behind the claimed INT_MAX. Encrypting that much with a 1024-bit key
    // would take 2147483647 / 117, rounded up to 18354562 blocks of 128 bytes, or 2349383936
    // bytes, more than an int can hold.
    for (const Fn &f :
         {Fn{"ssl_rsa_encrypt", ssl_rsa_encrypt}, Fn{"ssl_rsa_decrypt", ssl_rsa_decrypt}}) {
        for (void *h : {pub.h, priv.h}) {
            SCOPED_TRACE(f.name);
            unsigned char *out = reinterpret_cast<unsigned char *>(1);
            int len = -7;
            LogCapture log;
            EXPECT_EQ(-1, f.fn(h, data, INT_MAX, &out, &len));
            EXPECT_EQ(std::vector<std::string>{std::string(f.name) + " parameter error"},
                      logged_messages(log));
            EXPECT_EQ(nullptr, out);
            EXPECT_EQ(0, len);
        }
    }
}

// ---- block encryption against the openssl command -------------------------

TEST_F(Rsa, PublicEncryptionIsBlocksOfTheModulusThatOpensslDecrypts) {
    Ctx pub(keys->pub1024, 1);
    Ctx priv(keys->priv1024, 2);
    const std::string decrypt_args = "-decrypt -inkey " + shell_quote(keys->priv1024);
    // 117 bytes fill one block of a 1024-bit key.
    const struct {
        // PKCS#1 padding takes at least 11 bytes of each 128-byte block, which leaves 117. The
        // output is the number of pieces times 128: 118 bytes need two blocks, so 256, and 235
        // need three, so 384.
        int len;
        size_t out_len;
    } cases[] = {{1, 128}, {117, 128}, {118, 256}, {234, 256}, {235, 384}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        const std::string in =
            pattern_bytes(static_cast<size_t>(c.len), static_cast<unsigned>(c.len));
        Result enc = encrypt(pub.h, in);
        ASSERT_EQ(0, enc.rc);
        EXPECT_EQ(c.out_len, enc.bytes.size());
        EXPECT_TRUE(enc.zero_after);
        // The tool is an independent witness: a mistake the library made the same way in both
        // directions would cancel out in the round trip below.
        EXPECT_EQ(in, pkeyutl_per_block(enc.bytes, 128, decrypt_args));
        Result dec = decrypt(priv.h, enc.bytes);
        ASSERT_EQ(0, dec.rc);
        EXPECT_EQ(in, dec.bytes);
        EXPECT_TRUE(dec.zero_after);
    }
}

TEST_F(Rsa, PrivateEncryptionRecoversWithOpensslAndIsDeterministic) {
    Ctx priv(keys->priv1024, 2);
    // Read from the PKCS#1 file of the same pair, so this test also shows that a context from that
    // encoding works, beyond reporting the right type.
    Ctx pub(keys->pub1024_rsa, 1);
    const std::string in = pattern_bytes(300, 7);  // 117 + 117 + 66
    Result a = encrypt(priv.h, in);
    Result b = encrypt(priv.h, in);
    ASSERT_EQ(0, a.rc);
    ASSERT_EQ(0, b.rc);
    EXPECT_EQ(384u, a.bytes.size());
    EXPECT_EQ(a.bytes, b.bytes) << "PKCS#1 block type 1 has no random padding";
    EXPECT_EQ(in, pkeyutl_per_block(a.bytes, 128,
                                    "-verifyrecover -pubin -pkeyopt rsa_padding_mode:pkcs1 "
                                    "-inkey " +
                                        shell_quote(keys->pub1024)));
    Result back = decrypt(pub.h, a.bytes);
    ASSERT_EQ(0, back.rc);
    EXPECT_EQ(in, back.bytes);

    Result c = encrypt(pub.h, in);
    Result d = encrypt(pub.h, in);
    ASSERT_EQ(0, c.rc);
    ASSERT_EQ(0, d.rc);
    EXPECT_NE(c.bytes, d.bytes) << "public-key blocks carry random padding";
}

TEST_F(Rsa, DecryptsWhatOpensslProduces) {
    // Goes through the passphrase-protected file, which shows that a key unlocked this way really
    // decrypts.
    Ctx priv(keys->enc_rsa, 2, kPass);
    Ctx pub(keys->pub1024, 1);
    const std::string in = pattern_bytes(250, 3);
    // Public-key encryption by the tool, in blocks of 117 bytes.
    const std::string ct =
        pkeyutl_per_block(in, 117, "-encrypt -pubin -inkey " + shell_quote(keys->pub1024));
    // 250 bytes are cut into 117, 117 and 16, so three blocks of 128.
    ASSERT_EQ(384u, ct.size());
    Result dec = decrypt(priv.h, ct);
    ASSERT_EQ(0, dec.rc);
    EXPECT_EQ(in, dec.bytes);
    // Raw signing by the tool, recovered with the public key.
    // The tool signs at most 64 bytes without a digest.
    const std::string sig = pkeyutl_per_block(
        in, 64, "-sign -pkeyopt rsa_padding_mode:pkcs1 -inkey " + shell_quote(keys->priv1024));
    // 250 bytes in pieces of 64 are 64, 64, 64 and 58, so four blocks of 128. None of them is
    // full, so decryption must append what each block really holds, not an assumed 117 bytes.
    ASSERT_EQ(512u, sig.size());
    Result rec = decrypt(pub.h, sig);
    ASSERT_EQ(0, rec.rc);
    EXPECT_EQ(in, rec.bytes);
}

TEST_F(Rsa, Key2048RoundTripsWithPythonCryptography) {
    Ctx pub(keys->pub2048, 1);
    Ctx priv(keys->priv2048, 2);
    testsupport::TempDir tmp;
    const std::string in = pattern_bytes(600, 11);  // 245 + 245 + 110
    Result enc = encrypt(pub.h, in);
    ASSERT_EQ(0, enc.rc);
    // A 2048-bit block is 256 bytes and carries up to 245, so 600 bytes take three blocks.
    ASSERT_EQ(768u, enc.bytes.size());
    write_file(tmp.file("ct"), enc.bytes);
    // Python decrypts the library's blocks and encrypts its own for the library.
    const std::string script =
        "import sys\n"
        "from cryptography.hazmat.primitives import serialization\n"
        "from cryptography.hazmat.primitives.asymmetric import padding\n"
        "key = serialization.load_pem_private_key(open(sys.argv[1], 'rb').read(), None)\n"
        "ct = open(sys.argv[2], 'rb').read()\n"
        "pt = b''.join(key.decrypt(ct[i:i + 256], padding.PKCS1v15())\n"
        "              for i in range(0, len(ct), 256))\n"
        "open(sys.argv[3], 'wb').write(pt)\n"
        "out = b''.join(key.public_key().encrypt(pt[i:i + 245], padding.PKCS1v15())\n"
        "               for i in range(0, len(pt), 245))\n"
        "open(sys.argv[4], 'wb').write(out)\n";
    // The script encrypts the plaintext it has just recovered, not the original input, so ct2 is
    // right only if the first direction worked.
    write_file(tmp.file("rt.py"), script);
    std::string out;
    // The order of the arguments is fixed by the script: key, ciphertext to read, plaintext to
    // write, ciphertext to write. The key file must be unencrypted, since the script loads it
    // without a password.
    ASSERT_EQ(0, run("/usr/bin/python3 " + shell_quote(tmp.file("rt.py")) + " " +
                         shell_quote(keys->priv2048) + " " + shell_quote(tmp.file("ct")) + " " +
                         shell_quote(tmp.file("pt")) + " " + shell_quote(tmp.file("ct2")) + " 2>&1",
                     &out))
        << out;
    EXPECT_EQ(in, read_file(tmp.file("pt")));
    Result dec = decrypt(priv.h, read_file(tmp.file("ct2")));
    ASSERT_EQ(0, dec.rc);
    EXPECT_EQ(in, dec.bytes);
    // And the other direction through the library alone.
    Result sig = encrypt(priv.h, in);
    ASSERT_EQ(0, sig.rc);
    Result rec = decrypt(pub.h, sig.bytes);
    ASSERT_EQ(0, rec.rc);
    EXPECT_EQ(in, rec.bytes);
}

// ---- refusals ----------------------------------------------------------------

TEST_F(Rsa, UnreadableCiphertextFailsSilently) {
    const Keys &k = *keys;
    Ctx pub(k.pub1024, 1), priv(k.priv1024, 2);
    Ctx other_pub(k.other_pub1024, 1), other_priv(k.other_priv1024, 2);
    // 117 + 83, so each output below is 256 bytes.
    const std::string in = pattern_bytes(200, 5);  // two blocks
    Result by_pub = encrypt(pub.h, in);
    Result by_priv = encrypt(priv.h, in);
    ASSERT_EQ(0, by_pub.rc);
    ASSERT_EQ(0, by_priv.rc);
    struct Case {
        const char *what;
        void *h;
        // Held by value because some cases are cut or extended copies that exist only as
        // temporaries.
        std::string data;
    };
    // The first four cases have a valid length and the wrong key or direction; the last three have
    // lengths of 255, 257 and 127 bytes, none a multiple of 128.
    const Case cases[] = {
        {"public output read by a public context", pub.h, by_pub.bytes},
        {"private output read by a private context", priv.h, by_priv.bytes},
        {"public output read by the wrong private key", other_priv.h, by_pub.bytes},
        {"private output read by the wrong public key", other_pub.h, by_priv.bytes},
        {"trailing piece shorter than a block", priv.h, by_pub.bytes.substr(0, 255)},
        {"extra bytes after the blocks", priv.h, by_pub.bytes + "x"},
        {"one block cut short", pub.h, by_priv.bytes.substr(0, 127)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        EXPECT_EQ(-1, decrypt(c.h, c.data).rc);
        // Unlike a bad argument, data that does not decrypt writes no log line; the return value
        // is the only sign.
        EXPECT_EQ("", log.stop());
        EXPECT_EQ(0u, ERR_peek_error()) << "nothing left in the error queue";
    }
}

TEST_F(Rsa, ContextsWithoutAUsableKeyAreRefused) {
    const Keys &k = *keys;
    Ctx missing(k.dir.file("absent.pem"), 1);
    Ctx type3(k.priv1024, 3);
    Ctx type0(k.priv1024, 0);
    LogCapture quiet;  // the failed read logs OpenSSL's lines
    Ctx wrong_kind(k.priv1024, 1);
    // Ended here so that the captures in the loop start without it.
    quiet.stop();
    const std::string in = pattern_bytes(20, 9);
    Ctx priv(k.priv1024, 2);
    // Real output of a working context, so the decrypt refusals below are due to the context and
    // not to the data.
    Result ct = encrypt(priv.h, in);
    ASSERT_EQ(0, ct.rc);
    struct Case {
        const char *what;
        void *h;
        std::vector<std::string> encrypt_log;
    };
    // Encryption tells the two kinds of failure apart: without a key there is no block size, while
    // a key under a type other than 1 or 2 gets as far as the type check. Decryption gives one
    // message for both.
    const std::vector<std::string> no_size{"get_rsa_block_size error"},
        bad_type{"ssl_rsa_encrypt parameter error"};
    const Case cases[] = {
        {"missing file", missing.h, no_size},
        {"private key file read as type 1", wrong_kind.h, no_size},
        {"type 3", type3.h, bad_type},
        {"type 0 with a key", type0.h, bad_type},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        EXPECT_EQ(-1, encrypt(c.h, in).rc);
        EXPECT_EQ(c.encrypt_log, logged_messages(log));
        LogCapture log2;
        EXPECT_EQ(-1, decrypt(c.h, ct.bytes).rc);
        EXPECT_EQ(std::vector<std::string>{"ssl_rsa_decrypt parameter error"},
                  logged_messages(log2));
    }
}

namespace {

// DER of an RSAPublicKey (PKCS#1) with the given big-endian modulus and
// exponent 65537, as PEM.
std::string tiny_public_key_pem(const std::string &modulus) {
    // DER integers are signed, so a value whose top bit is set needs a zero byte in front or it
    // would read as negative: an 11-byte modulus starting with c5 becomes 12 content bytes. The
    // length is written as one byte, which holds only below 128; v must not be empty.
    auto integer = [](std::string v) {
        if (static_cast<unsigned char>(v[0]) & 0x80) v.insert(v.begin(), '\0');
        return std::string{0x02, static_cast<char>(v.size())} + v;
    };
    std::string body = integer(modulus) + integer(std::string{'\x01', '\x00', '\x01'});
    std::string der = std::string{0x30, static_cast<char>(body.size())} + body;
    // The extra byte is for the NUL that EVP_EncodeBlock appends. For the 11-byte modulus the DER
    // is 21 bytes, so 28 characters and a buffer of 29; the resize below then drops the NUL.
    std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&b64[0]),
                            reinterpret_cast<const unsigned char *>(der.data()),
                            static_cast<int>(der.size()));
    b64.resize(static_cast<size_t>(n));
    return "-----BEGIN RSA PUBLIC KEY-----\n" + b64 + "\n-----END RSA PUBLIC KEY-----\n";
}

}  // namespace

TEST_F(Rsa, ModulusWithoutRoomForDataIsRefused) {
    testsupport::TempDir tmp;
    // 11 bytes leave no data byte in a PKCS#1 block; 12 bytes leave one.
    const std::string k11 = "\xc5" + std::string(9, '\x5a') + "\x3b";
    // The first byte has its top bit set, so the modulus really fills its 12 bytes, and the last
    // byte makes it odd. No private key exists for it here, so the test only encrypts.
    const std::string k12 = "\xc5" + std::string(10, '\x5a') + "\x3b";
    write_file(tmp.file("k11.pem"), tiny_public_key_pem(k11));
    write_file(tmp.file("k12.pem"), tiny_public_key_pem(k12));
    Ctx small(tmp.file("k11.pem"), 1);
    Ctx just_enough(tmp.file("k12.pem"), 1);
    // Asserted first, so that the refusal below can only come from the missing room for data and
    // not from a failed read.
    ASSERT_EQ(1, ssl_get_rsa_type(small.h)) << "the key itself is readable";
    ASSERT_EQ(1, ssl_get_rsa_type(just_enough.h));
    {
        LogCapture log;
        EXPECT_EQ(-1, encrypt(small.h, "abc").rc);
        EXPECT_EQ(std::vector<std::string>{"get_rsa_block_size error"}, logged_messages(log));
    }
    Result r = encrypt(just_enough.h, "abc");
    ASSERT_EQ(0, r.rc);
    EXPECT_EQ(36u, r.bytes.size()) << "three one-byte blocks of 12 bytes";
}

// ---- shared contexts ---------------------------------------------------------

// Threads may share a pair of contexts from their first call on: the size
// cached by the first encryption is written by whichever thread comes first.
TEST_F(Rsa, ThreadsShareContexts) {
    Ctx pub(keys->pub1024, 1);
    Ctx priv(keys->priv1024, 2);
    constexpr int kThreads = 4, kRounds = 5;
    // Each thread writes only its own element, so no lock is needed; the counts are read after the
    // joins.
    std::vector<int> good(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it; the contexts and counters
        // are taken by reference and outlive the threads thanks to the joins below.
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                const std::string in =
                    pattern_bytes(150 + static_cast<size_t>(t), static_cast<unsigned>(t * 10 + r));
                // Even rounds encrypt with the public key and odd ones with the private key, so
                // both contexts are used in both directions at the same time.
                void *enc = (r % 2 == 0) ? pub.h : priv.h;
                void *dec = (r % 2 == 0) ? priv.h : pub.h;
                unsigned char *ct = nullptr, *pt = nullptr;
                int ct_len = 0, pt_len = 0;
                if (ssl_rsa_encrypt(enc, reinterpret_cast<const unsigned char *>(in.data()),
                                    static_cast<int>(in.size()), &ct, &ct_len) != 0)
                    continue;
                // Lengths run from 150 to 153 bytes, each 117 plus a rest, so the output is two
                // blocks of 128 in every round. A failure only leaves the count short; the main
                // thread reports it.
                if (ct_len == 256 && ssl_rsa_decrypt(dec, ct, ct_len, &pt, &pt_len) == 0) {
                    if (std::string(reinterpret_cast<char *>(pt), static_cast<size_t>(pt_len)) ==
                        in)
                        ++good[static_cast<size_t>(t)];
                    ssl_free_buffer(pt);
                }
                ssl_free_buffer(ct);
            }
        });
    }
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(kRounds, good[static_cast<size_t>(t)]) << t;
}

// ---- passphrase prompts ------------------------------------------------------

// An encrypted key without passphrase must fail at once, in a process with
// no terminal, whether standard input is closed or open and silent.
TEST_F(Rsa, EncryptedKeyWithoutPassphraseNeverWaitsForInput) {
    // Covers both encodings, since a protected PKCS#8 key and a traditional one are each stored in
    // their own format.
    for (bool stdin_open : {false, true}) {
        for (const std::string &file : {keys->enc_pkcs8, keys->enc_rsa}) {
            SCOPED_TRACE(file + (stdin_open ? ", silent stdin" : ", closed stdin"));
            int silent[2];
            ASSERT_EQ(0, pipe(silent));
            // Empties the stdio buffers before the fork, so the child does not inherit a copy of
            // pending output.
            fflush(nullptr);
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                setsid();  // no controlling terminal any more
                if (stdin_open)
                    dup2(silent[0], STDIN_FILENO);
                else
                    close(STDIN_FILENO);
                close(silent[0]);
                int devnull = open("/dev/null", O_WRONLY);
                dup2(devnull, STDOUT_FILENO);
                dup2(devnull, STDERR_FILENO);
                // A backstop if the parent dies; longer than the parent's ten seconds, so normally
                // the parent decides first.
                alarm(30);
                void *h = ssl_create_rsa_ctx(file.c_str(), nullptr, 2);
                // 99 makes a null handle exit with 1, so only a context that reports type 0 counts
                // as success.
                int type = h != nullptr ? ssl_get_rsa_type(h) : 99;
                // _exit, not exit, so the child does not run the exit handlers it shares with the
                // test binary.
                _exit(type == 0 ? 0 : 1);
            }
            close(silent[0]);
            int status = 0;
            bool done = false;
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (std::chrono::steady_clock::now() < until) {
                // With WNOHANG, waitpid returns 0 while the child still runs, so the loop can keep
                // to its deadline.
                if (waitpid(pid, &status, WNOHANG) == pid) {
                    done = true;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (!done) {
                kill(pid, SIGKILL);
                // Blocks only briefly, as the child has just been killed, and reaps it so that no
                // zombie stays behind.
                waitpid(pid, &status, 0);
            }
            // The write end stays open until the child is finished: closing it sooner could give a
            // waiting read an end of file and hide the very wait this test looks for.
            close(silent[1]);
            EXPECT_TRUE(done) << "the key read waited for input";
            // WIFEXITED comes first because the exit code has no meaning for a child ended by a
            // signal, whether from the alarm or the kill above.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "status " << status << ": the read must fail with type 0";
        }
    }
}
