// Base64 against RFC 4648, Python's base64 and `openssl base64`; MD5 text
// digests against RFC 1321 and Python's hashlib.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "sealwire.h"
#include "test_support.h"

using testsupport::LogCapture;
using testsupport::log_message;

namespace {

class Codec : public testsupport::StartedLibrary {};

// The library's digest text of data; checks the buffer's shape on the way.
std::string md5_text(const std::string &data) {
    // Seven bytes longer than the 33 a digest needs, so there is room to see an overrun by
    // comparing bytes instead of corrupting the stack for a small one.
    char digest[40];
    // 'X' is neither a lowercase hex digit nor zero, so a position the library leaves unwritten
    // fails the checks below, while digest[33] must still hold it.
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
    // Takes a fixed 32 characters, not len: the checks above don't stop the function, and a wrong
    // len must not steer the copy.
    return std::string(digest, 32);
}

// Runs Python (Debian's) over files in dir, one output line per file.
// prelude: definitions the expression may use.
std::vector<std::string> python_lines(const testsupport::TempDir &dir, size_t count,
                                      const std::string &expr, const std::string &prelude = "") {
    // Callers must first have written their inputs to dir under the names 0 to count-1. The
    // expression sees each file's bytes as d and must print exactly one line. A prelude has to end
    // with a line feed, because the for statement follows it directly.
    std::string script = "import sys,hashlib,base64,binascii\n" + prelude +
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
    // A mismatch is recorded but does not stop the test, so callers assert the size again before
    // they index the result.
    EXPECT_EQ(count, lines.size());
    return lines;
}

using EncodeFn = int (*)(const char *, int, char **, int *);

// These two wrappers fix the line mode so that encodeEx fits EncodeFn and can share code() with
// the other encoder and the decoders. Mode 0 gives one unbroken line, mode 1 the same text as
// ssl_base64_encode.
int encode_ex0(const char *d, int n, char **o, int *l) { return ssl_base64_encodeEx(d, n, o, l, 0); }
int encode_ex1(const char *d, int n, char **o, int *l) { return ssl_base64_encodeEx(d, n, o, l, 1); }

struct Coded {
    int rc = 0;
    // A value no call should report, so a length left untouched differs from one set to 0.
    int len = -99;
    std::string out;
    bool zero_after = false;  // a zero byte follows the result in the buffer
    bool out_null = false;
};

// Runs an encoder or a decoder, since both have the same signature, and copies the result so that
// tests never own a library buffer. The size is narrowed to int, which is enough for the inputs
// used here.
Coded code(EncodeFn fn, const std::string &in) {
    Coded r;
    // Starts non-null because a decoder that refuses its text must set it to null; starting from
    // null would make out_null true even if nothing was written.
    char *out = reinterpret_cast<char *>(&r);  // must be overwritten
    r.rc = fn(in.data(), static_cast<int>(in.size()), &out, &r.len);
    r.out_null = out == nullptr;
    // On failure the pointer may still be the starting one, which is no library buffer, so it is
    // neither read nor freed.
    if (r.rc == 0 && out != nullptr) {
        r.out.assign(out, static_cast<size_t>(r.len));
        // Reads one byte past the counted length, so the buffer must hold len + 1 bytes. This has
        // to happen before the buffer is freed.
        r.zero_after = out[r.len] == '\0';
        ssl_free_buffer(out);
    }
    return r;
}

// Unbroken Base64 text in lines of 64 characters, each ended by a line feed.
std::string in_lines(const std::string &text) {
    std::string s;
    // substr stops at the end of the text: 100 characters give lines of 64 and 36, exactly 64 give
    // one line with no empty one after it, and empty text gives an empty string.
    for (size_t i = 0; i < text.size(); i += 64) s += text.substr(i, 64) + "\n";
    return s;
}

// Joins the three values into one comparable string, such as "7,7,7" after SetLastDetailError(7,
// 7, 7). A -1 in it means the getter left that slot unwritten.
std::string detail_error() {
    int a = -1, b = -1, c = -1;
    ssl_get_detail_error(&a, &b, &c);
    return std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c);
}

}  // namespace

TEST_F(Codec, Base64MatchesRfc4648Vectors) {
    // The six inputs go twice through the possible tail lengths: one spare byte gives "==", two
    // give "=", and a full group of three gives no padding.
    struct {
        std::string data, text;
    } rfc[] = {{"f", "Zg=="},     {"fo", "Zm8="},         {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const auto &v : rfc) {
        SCOPED_TRACE(v.data);
        // The first entry spells out its pair type because the element type is deduced from it;
        // the bare braces after it can't supply one.
        for (auto [fn, expected] : {std::pair<EncodeFn, std::string>{encode_ex0, v.text},
                                    {ssl_base64_encode, v.text + "\n"},
                                    {encode_ex1, v.text + "\n"}}) {
            Coded e = code(fn, v.data);
            ASSERT_EQ(0, e.rc);
            EXPECT_EQ(expected, e.out);
            EXPECT_TRUE(e.zero_after);
        }
        for (EncodeFn dec : {ssl_base64_decode, ssl_base64_decodeEx}) {
            Coded d = code(dec, v.text);
            ASSERT_EQ(0, d.rc);
            EXPECT_EQ(v.data, d.out);
            EXPECT_TRUE(d.zero_after);
        }
    }
}

TEST_F(Codec, Base64MatchesPythonAndOpensslForRandomData) {
    testsupport::TempDir dir;
    std::vector<std::string> inputs;
    // Index i holds length i + 1, which the openssl loop below relies on. The range covers all
    // tail lengths and several full 48-byte lines.
    for (size_t len = 1; len <= 200; ++len) inputs.push_back(testsupport::pattern_bytes(len, 11));
    for (size_t len : {1000u, 4096u, 100001u}) inputs.push_back(testsupport::pattern_bytes(len, 13));
    for (size_t i = 0; i < inputs.size(); ++i)
        testsupport::write_file(dir.file(std::to_string(i)), inputs[i]);
    auto expected = python_lines(dir, inputs.size(), "base64.b64encode(d).decode()");
    ASSERT_EQ(inputs.size(), expected.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE("length " + std::to_string(inputs[i].size()));
        Coded one_line = code(encode_ex0, inputs[i]);
        ASSERT_EQ(0, one_line.rc);
        EXPECT_EQ(expected[i], one_line.out);
        Coded lines = code(ssl_base64_encode, inputs[i]);
        ASSERT_EQ(0, lines.rc);
        EXPECT_EQ(in_lines(expected[i]), lines.out);
        EXPECT_TRUE(lines.zero_after);
        // Both decoders must accept the text with line feeds and without them.
        for (const std::string &text : {lines.out, expected[i]}) {
            EXPECT_EQ(inputs[i], code(ssl_base64_decode, text).out);
            EXPECT_EQ(inputs[i], code(ssl_base64_decodeEx, text).out);
        }
    }
    // The line-broken form is what `openssl base64` writes.
    for (size_t i : {46u, 47u, 48u, 95u, 96u, 200u}) {  // lengths 47 .. 97 and 1000
        // Lengths 48 and 96 fill their last line exactly, and the neighbours fall one byte short
        // or start a new line, which is where a missing or doubled line feed would show. Index 200
        // is the first of the long inputs.
        std::string out;
        ASSERT_EQ(0, testsupport::run("openssl base64 -in " +
                                          testsupport::shell_quote(dir.file(std::to_string(i))),
                                      &out));
        EXPECT_EQ(out, code(ssl_base64_encode, inputs[i]).out) << inputs[i].size();
    }
}

TEST_F(Codec, Base64LineBreaksAt48InputBytes) {
    const std::string d48 = testsupport::pattern_bytes(48, 2), d49 = testsupport::pattern_bytes(49, 2);
    Coded a = code(ssl_base64_encode, d48);
    // 48 bytes make 16 groups of 4 characters, so 64 characters plus the line feed.
    EXPECT_EQ(65, a.len);
    EXPECT_EQ(64u, a.out.find('\n'));
    EXPECT_EQ('\n', a.out.back());
    Coded b = code(ssl_base64_encode, d49);
    // 64 characters and a line feed, then one group for the 49th byte and its line feed: 65 + 5 =
    // 70.
    EXPECT_EQ(70, b.len);
    EXPECT_EQ(a.out.substr(0, 64), b.out.substr(0, 64));
    EXPECT_EQ("\n", b.out.substr(64, 1));
    // The second line starts at 65. A single byte gives two characters there, so the padding
    // begins at 67.
    EXPECT_EQ("==\n", b.out.substr(67));
    Coded c = code(encode_ex0, d48);
    EXPECT_EQ(64, c.len);
    EXPECT_EQ(a.out.substr(0, 64), c.out);
    Coded d = code(encode_ex1, d49);
    EXPECT_EQ(b.out, d.out);
    EXPECT_EQ(70, d.len);

    // Any other line mode: -1, the parameter-error line, nothing written.
    for (int mode : {2, -1}) {
        // The variable's own address serves as a recognisable non-null value; any write by the
        // library would change it.
        char *out = reinterpret_cast<char *>(&out);
        char *const before = out;
        int len = 31;
        LogCapture log;
        EXPECT_EQ(-1, ssl_base64_encodeEx(d48.data(), 48, &out, &len, mode));
        auto lines = log.lines();
        ASSERT_EQ(1u, lines.size()) << log.text();
        EXPECT_EQ("ssl_base64_encodeEx parameter error", log_message(lines[0]));
        EXPECT_EQ(before, out);
        EXPECT_EQ(31, len);
    }
}

TEST_F(Codec, Base64DecodeExFiltersTextAndRefusesWhatDoesNotDecode) {
    // In "QR==" the two characters carry 010000 and 010001: the first eight bits are 0x41, "A",
    // and the last four are dropped. "-" and "_" are filtered out, not read as URL-safe digits.
    // The literal with \xff is split in two because the F after it would otherwise be taken as
    // part of the hex escape.
    struct Case {
        std::string text;
        int rc;
        std::string data;
    } cases[] = {
        {"Zm9v\r\nYmFy\n", 0, "foobar"},
        {"Zm-9_v Ym\x80\xff" "Fy\t", 0, "foobar"},
        {"Zm8=", 0, "fo"},
        {"Zg==", 0, "f"},
        {"QR==", 0, "A"},  // stray bits under the padding are not part of the result
        {"\n\r -_", -1, ""},
        {"Zm9vY", -1, ""},
        {"Zm9vYmF", -1, ""},
        {"Z===", -1, ""},
        {"Zg======", -1, ""},
        {"Zm9v====", -1, ""},
        {"Zm9v!!!!", 0, "foo"},
        // Blanks in front, blanks, line ends and "-" behind: dropped like
        // any other character outside the alphabet.
        {"  Zm9v\r\n", 0, "foo"},
        {"\tZm8=-", 0, "fo"},
        {"Zg==\n\n", 0, "f"},
        {"Zm9vYmE= \t-\r\n", 0, "fooba"},
        {" Z===\r\n", -1, ""},
        {"   ", -1, ""},
        // "=" only at the end: padded groups inside the text are refused,
        // never decoded with their padding positions as data.
        {"QQ==QUI=", -1, ""},
        {"QUI=QQ==", -1, ""},
        {"Zg==Zg==", -1, ""},
        {"Zg=a", -1, ""},
        {"Zm=9v\n", -1, ""},
        {"QQ==\n-QUI=", -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testsupport::to_hex(c.text));
        LogCapture log;
        Coded d = code(ssl_base64_decodeEx, c.text);
        // Refused text is silent here, unlike a parameter error, which logs a line.
        EXPECT_EQ("", log.stop());
        EXPECT_EQ(c.rc, d.rc);
        if (c.rc == 0) {
            EXPECT_EQ(c.data, d.out);
            EXPECT_TRUE(d.zero_after);
        } else {
            // A refusal overwrites both outputs with null and 0, whereas a parameter error leaves
            // them as they were.
            EXPECT_TRUE(d.out_null);
            EXPECT_EQ(0, d.len);
        }
    }
}

// ssl_base64_decodeEx agrees with Python's strict decoder on the text its
// filter keeps (the alphabet and "="): the same bytes, or both refuse.
// Groups with padding before the end of the text are refused by both.
TEST_F(Codec, Base64DecodeExAgreesWithPythonOnPaddingInsideTheText) {
    testsupport::TempDir dir;
    // The filter runs before padding is judged, so "Q Q = =" counts as "QQ==" and decodes to "A",
    // while "QUJD\nREVG" becomes one unbroken text.
    const std::vector<std::string> texts = {
        "QQ==QUI=", "QUI=QQ==", "Zg==Zg==", "Zg=a", "Zm9v=Zm9v", "Zm9vYg==", "Zm9vYmE=",
        "Zm9v", "QQ==", "Q===", "====", "QUJD\nREVG", "Q Q = =", "QUI=\n", "=QUI"};
    for (size_t i = 0; i < texts.size(); ++i)
        testsupport::write_file(dir.file(std::to_string(i)), texts[i]);
    // The filter of ssl_base64_decodeEx, then the strict decoder; an empty
    // result is a refusal for the library.
    const std::string strict =
        "def strict(d):\n"
        "    t=bytes(c for c in d if c in b'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=')\n"
        "    try: r=base64.b64decode(t, validate=True)\n"
        "    except binascii.Error: r=b''\n"
        "    return r.hex() if r else 'refused'\n";
    auto expected = python_lines(dir, texts.size(), "strict(d)", strict);
    ASSERT_EQ(texts.size(), expected.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(testsupport::to_hex(texts[i]));
        Coded d = code(ssl_base64_decodeEx, texts[i]);
        // Hex keeps arbitrary bytes on one output line, and "refused" can't be mistaken for a hex
        // result.
        EXPECT_EQ(expected[i], d.rc == 0 ? testsupport::to_hex(d.out) : "refused");
    }
}

TEST_F(Codec, Base64DecodeFailuresSetTheDetailError) {
    // "Zm9vY" has a complete group and one character over, which is noticed only when decoding is
    // finished. The "!" characters fail earlier, in the update; ssl_base64_decodeEx drops them and
    // returns "foo" for the same text.
    struct Case {
        std::string text;
        const char *message;  // empty: no log line
    } cases[] = {
        {"\n\n\n", ""},
        {"Zm9vY", "EVP_DecodeFinal error"},
        {"Zm9v!!!!", "EVP_DecodeUpdate error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Non-zero values beforehand make it visible that the call resets the detail error.
        SetLastDetailError(7, 7, 7);
        LogCapture log;
        Coded d = code(ssl_base64_decode, c.text);
        auto lines = log.lines();
        EXPECT_EQ(-1, d.rc);
        EXPECT_TRUE(d.out_null);
        EXPECT_EQ(0, d.len);
        if (c.message[0] == '\0') {
            EXPECT_TRUE(lines.empty()) << log.text();
        } else {
            ASSERT_EQ(1u, lines.size()) << log.text();
            EXPECT_EQ(c.message, log_message(lines[0]));
            EXPECT_NE(std::string::npos, lines[0].find("SSL ERROR\t<ssl_base64_decode>\t"));
        }
        // The update failure carries the system error of its moment.
        std::string detail = detail_error();
        // Finding the text at position 0 makes this a prefix check: the first two values must be
        // zero, and the third is left open.
        if (std::string(c.message) == "EVP_DecodeUpdate error")
            EXPECT_EQ(0u, detail.find("0,0,")) << detail;
        else
            EXPECT_EQ("0,0,0", detail);
    }
}

TEST_F(Codec, Base64ParameterErrorsWriteNothing) {
    struct Export {
        const char *name;
        EncodeFn fn;
    } exports[] = {{"ssl_base64_encode", ssl_base64_encode},
                   {"ssl_base64_decode", ssl_base64_decode},
                   {"ssl_base64_encodeEx", encode_ex0},
                   {"ssl_base64_decodeEx", ssl_base64_decodeEx}};
    const char data[] = "Zm9v";
    // Each case spoils one argument and keeps the rest usable. "Zm9v" is valid Base64, so the
    // decoders have no other reason to refuse it.
    struct Case {
        const char *what;
        const char *data;
        int len;
        bool null_out, null_len;
    } cases[] = {{"null data", nullptr, 4, false, false},
                 {"zero length", data, 0, false, false},
                 {"negative length", data, -4, false, false},
                 {"null out", data, 4, true, false},
                 {"null out_len", data, 4, false, true}};
    for (const Export &e : exports) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(e.name) + ": " + c.what);
            SetLastDetailError(7, 7, 7);
            char *out = reinterpret_cast<char *>(&out);
            char *const before = out;
            int len = 31;
            LogCapture log;
            EXPECT_EQ(-1, e.fn(c.data, c.len, c.null_out ? nullptr : &out, c.null_len ? nullptr : &len));
            auto lines = log.lines();
            EXPECT_EQ(before, out);
            EXPECT_EQ(31, len);
            ASSERT_EQ(1u, lines.size()) << log.text();
            EXPECT_EQ(std::string(e.name) + " parameter error", log_message(lines[0]));
            EXPECT_NE(std::string::npos, lines[0].find(std::string("\t<") + e.name + ">\t"));
            // Only the streaming decoder reports through the detail error.
            EXPECT_EQ(e.fn == ssl_base64_decode ? "0,0,0" : "7,7,7", detail_error());
        }
    }
    // Inputs whose text length could not be counted in an int: refused before
    // a byte is read, each under the name of the export called (line mode 1
    // too, which shares the line encoder).
    struct {
        EncodeFn fn;
        const char *function;
    } huge[] = {{ssl_base64_encode, "ssl_base64_encode"},
                {encode_ex0, "ssl_base64_encodeEx"},
                {encode_ex1, "ssl_base64_encodeEx"}};
    for (const auto &h : huge) {
        char *out = reinterpret_cast<char *>(&out);
        char *const before = out;
        int len = 31;
        LogCapture log;
        // INT_MAX bytes would need 715827883 groups, or 2863311532 characters, more than an int
        // can count. The array holds only five bytes, so the test depends on the refusal coming
        // before any read.
        EXPECT_EQ(-1, h.fn(data, INT_MAX, &out, &len));
        auto lines = log.lines();
        EXPECT_EQ(before, out);
        EXPECT_EQ(31, len);
        ASSERT_EQ(1u, lines.size()) << log.text();
        EXPECT_NE(std::string::npos, lines[0].find(std::string("\t<") + h.function + ">\t"));
        EXPECT_EQ(std::string(h.function) + " parameter error", log_message(lines[0]));
    }
}

TEST_F(Codec, Md5MatchesRfc1321Suite) {
    // The suite's empty message is left out because the library refuses a zero length, as the
    // bad-argument test below checks.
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
    // The lengths pass 55 and 56, where MD5's padding starts to need another 64-byte block, and
    // cross several block ends.
    for (size_t len = 1; len <= 200; ++len) inputs.push_back(testsupport::pattern_bytes(len, 3));
    for (size_t len : {1000u, 65536u, 1000003u}) inputs.push_back(testsupport::pattern_bytes(len, 5));
    // The explicit length is needed: without it the string would end at the first zero byte and be
    // empty.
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
        // Compares the whole buffer, so even a terminating zero written on refusal would show.
        EXPECT_EQ(std::string(40, 'X'), std::string(digest, 40));
    }
}

TEST(FreeBuffer, NullDoesNothing) {
    LogCapture log;
    ssl_free_buffer(nullptr);
    EXPECT_EQ("", log.stop());
}
