// char* file paths outside ASCII, as UTF-8 and in the ANSI code page (what
// GetOpenFileNameA, VB6 and .NET's CharSet.Ansi give): the key, certificate
// and CA files of the exports load in both forms. The folder and file names
// are made with the wide functions, so neither form is the test's guess.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "sealwire.h"
#include "win_support.h"

namespace {

std::string narrow(UINT code_page, const std::wstring &w) {
    BOOL lossy = FALSE;
    const int n = WideCharToMultiByte(code_page, 0, w.c_str(), -1, nullptr, 0, nullptr,
                                      code_page == CP_UTF8 ? nullptr : &lossy);
    std::string out(static_cast<size_t>(n > 0 ? n : 1), '\0');
    WideCharToMultiByte(code_page, 0, w.c_str(), -1, &out[0], n, nullptr,
                        code_page == CP_UTF8 ? nullptr : &lossy);
    out.pop_back();
    return lossy ? std::string() : out;
}

std::wstring widen(const std::string &ascii) { return std::wstring(ascii.begin(), ascii.end()); }

class AnsiPaths : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ssl_init(); }
    static void TearDownTestSuite() { ssl_uninit(); }
    void SetUp() override {
        wchar_t tmp[MAX_PATH];
        ASSERT_GT(GetTempPathW(MAX_PATH, tmp), 0u);
        dir_ = std::wstring(tmp) + L"sw-\u00e4";
        // "\u00c3\u00a4" is what the UTF-8 bytes of "\u00e4" read as in code page 1252.
        mojibake_dir_ = std::wstring(tmp) + L"sw-\u00c3\u00a4";
        for (const std::wstring &d : {dir_, mojibake_dir_}) CreateDirectoryW(d.c_str(), nullptr);
        const struct {
            const char *fixture;
            const wchar_t *name;
        } copies[] = {{"rsa\\pub1024.pem", L"pub-\u00fc.pem"},
                      {"trust\\server-cert.pem", L"cert-\u00fc.pem"},
                      {"trust\\server-key.pem", L"key-\u00fc.pem"},
                      {"trust\\ca.pem", L"ca-\u00fc.pem"}};
        for (const auto &c : copies) {
            ASSERT_TRUE(CopyFileW(widen(wintest::fixture_path(c.fixture)).c_str(),
                                  file(c.name).c_str(), FALSE))
                << c.fixture;
        }
        // Not a key: opened in the ANSI reading, the load fails.
        HANDLE h = CreateFileW((mojibake_dir_ + L"\\pub-\u00fc.pem").c_str(), GENERIC_WRITE, 0,
                               nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, h);
        DWORD written = 0;
        WriteFile(h, "not a key\n", 10, &written, nullptr);
        CloseHandle(h);
    }
    void TearDown() override {
        for (const wchar_t *n : {L"pub-\u00fc.pem", L"cert-\u00fc.pem", L"key-\u00fc.pem",
                                 L"ca-\u00fc.pem"})
            DeleteFileW(file(n).c_str());
        DeleteFileW((mojibake_dir_ + L"\\pub-\u00fc.pem").c_str());
        RemoveDirectoryW(dir_.c_str());
        RemoveDirectoryW(mojibake_dir_.c_str());
    }
    std::wstring file(const wchar_t *name) const { return dir_ + L"\\" + name; }
    std::wstring dir_, mojibake_dir_;
};

}  // namespace

TEST_F(AnsiPaths, KeyCertificateAndCaFilesLoadAsUtf8AndInTheAnsiCodePage) {
    // Wine takes the ANSI code page from the Unix locale; ä and ü are in 1252.
    ASSERT_FALSE(narrow(CP_ACP, L"\u00e4\u00fc").empty())
        << "the ANSI code page " << GetACP() << " has no \u00e4 or \u00fc";
    const struct Case {
        const char *name;
        UINT rsa, cert, key, ca;  // the code page each path is passed in
    } cases[] = {
        {"UTF-8", CP_UTF8, CP_UTF8, CP_UTF8, CP_UTF8},
        {"ANSI", CP_ACP, CP_ACP, CP_ACP, CP_ACP},
        {"mixed", CP_ACP, CP_UTF8, CP_ACP, CP_UTF8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string rsa_path = narrow(c.rsa, file(L"pub-\u00fc.pem"));
        ASSERT_FALSE(rsa_path.empty());
        void *rsa = ssl_create_rsa_ctx(rsa_path.c_str(), nullptr, SSL_RSA_PUBLIC);
        ASSERT_NE(nullptr, rsa);
        EXPECT_EQ(SSL_RSA_PUBLIC, ssl_get_rsa_type(rsa)) << rsa_path;
        ssl_destory_rsa_ctx(rsa);

        void *ctx = ssl_create(SSL_MODE_SERVER);
        ASSERT_NE(nullptr, ctx);
        EXPECT_EQ(0, ssl_set_cert(ctx, narrow(c.cert, file(L"cert-\u00fc.pem")).c_str(),
                                  SSL_FILE_PEM, narrow(c.key, file(L"key-\u00fc.pem")).c_str(),
                                  SSL_FILE_PEM));
        EXPECT_EQ(0, ssl_set_client_ca(ctx, narrow(c.ca, file(L"ca-\u00fc.pem")).c_str()));
        ssl_destroy(ctx);
    }
}

// Bytes that are valid UTF-8 are UTF-8, even where the ANSI reading names a
// file too; a name that is neither is not found.
TEST_F(AnsiPaths, ValidUtf8WinsAndAMissingFileGivesNoKey) {
    const std::string utf8 = narrow(CP_UTF8, file(L"pub-\u00fc.pem"));
    const std::string as_ansi = narrow(CP_ACP, mojibake_dir_ + L"\\pub-\u00fc.pem");
    ASSERT_FALSE(as_ansi.empty()) << "code page " << GetACP();
    void *rsa = ssl_create_rsa_ctx(utf8.c_str(), nullptr, SSL_RSA_PUBLIC);
    EXPECT_EQ(SSL_RSA_PUBLIC, ssl_get_rsa_type(rsa));
    ssl_destory_rsa_ctx(rsa);
    rsa = ssl_create_rsa_ctx(as_ansi.c_str(), nullptr, SSL_RSA_PUBLIC);
    EXPECT_EQ(0, ssl_get_rsa_type(rsa)) << "the file under the ANSI reading is not a key";
    ssl_destory_rsa_ctx(rsa);
    const std::string missing = narrow(CP_ACP, file(L"none-\u00fc.pem"));
    rsa = ssl_create_rsa_ctx(missing.c_str(), nullptr, SSL_RSA_PUBLIC);
    EXPECT_EQ(0, ssl_get_rsa_type(rsa));
    ssl_destory_rsa_ctx(rsa);
}
