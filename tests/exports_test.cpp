// The shared object exports exactly the library's public functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>

#include "export_function_types.h"
#include "test_support.h"

namespace {

size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::set<std::string> expected_exports() {
    std::istringstream in(testsupport::read_file(SEALWIRE_EXPORTS_FILE));
    std::set<std::string> names;
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#') names.insert(line);
    return names;
}

}  // namespace

TEST(Exports, DynamicSymbolsAreExactlyThePublicFunctions) {
    std::string out;
    ASSERT_EQ(0, testsupport::run("nm -D --defined-only " +
                                      testsupport::shell_quote(SEALWIRE_LIB_FILE),
                                  &out));
    std::set<std::string> found;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string addr, type, name;
        fields >> addr >> type >> name;
        if (type == "A") continue;  // the version node, not a symbol of ours
        name = name.substr(0, name.find('@'));
        found.insert(name);
    }
    std::set<std::string> expected = expected_exports();
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(expected, found) << out;
}

TEST(Exports, EveryFunctionIsCodeWithCLinkage) {
    std::string out;
    ASSERT_EQ(0, testsupport::run("nm -D --defined-only " +
                                      testsupport::shell_quote(SEALWIRE_LIB_FILE),
                                  &out));
    EXPECT_EQ(std::string::npos, out.find("_Z")) << "no C++ names may leave the library";
    for (const auto &name : expected_exports())
        EXPECT_NE(std::string::npos, out.find(" T " + name)) << name;
}

TEST(Exports, SharedObjectHasItsSoname) {
    std::string out;
    ASSERT_EQ(0, testsupport::run("objdump -p " + testsupport::shell_quote(SEALWIRE_LIB_FILE),
                                  &out));
    EXPECT_NE(std::string::npos, out.find("SONAME               libsealwire.so.1")) << out;
}

// Hosts that load the library at run time call through the header's
// function-pointer types. export_function_types.h, which the build writes
// from the export list, checks at compile time that each export has its
// type; here the header has exactly one a name, and none for a function
// that is not exported.
TEST(Exports, EachExportHasOneFunctionPointerType) {
    const std::string header = testsupport::read_file(SEALWIRE_TEST_DIR "/../include/sealwire.h");
    const std::set<std::string> names = expected_exports();
    ASSERT_FALSE(names.empty());
    for (const auto &name : names)
        EXPECT_EQ(1u, count_of(header, "(SEALWIRE_CALL *" + name + "_fn)(")) << name;
    // ssl_log_fn is the log callback's type, the one other.
    EXPECT_EQ(1u, count_of(header, "(SEALWIRE_CALL *ssl_log_fn)("));
    EXPECT_EQ(names.size() + 1, count_of(header, "_fn)(")) << "a type for a function not exported";
}
