// The shared object exports exactly the library's public functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>

#include "test_support.h"

namespace {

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
