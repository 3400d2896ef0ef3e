// The pins file: its addresses (checked against Python's ipaddress), its
// lines and their errors, the entry a device gets, and reading it again
// when it changes, also while threads read it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>
#include <cstring>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "test_support.h"
#include "transport/pins_file.h"

using sw::IpLiteral;
using sw::PinDigest;
using sw::PinsFile;
using sw::PinsTable;

namespace {

// sha256//<base64> of 32 bytes of n.
std::string pin_text(unsigned char n) {
    // 32 bytes encode to 11 groups of 4 = 44 base64 characters, and EVP_EncodeBlock adds a
    // terminating zero, hence 45.
    unsigned char bytes[32], text[45];
    std::memset(bytes, n, sizeof bytes);
    EVP_EncodeBlock(text, bytes, sizeof bytes);
    return "sha256//" + std::string(reinterpret_cast<char *>(text));
}

// The digest that pin_text(n) stands for once parsed; the tests write with one function and
// compare with the other.
PinDigest digest_of(unsigned char n) {
    PinDigest d;
    d.fill(n);
    return d;
}

std::string hex_of(const IpLiteral &ip) {
    return testsupport::to_hex(ip.bytes, ip.v6 ? 16 : 4);
}

TEST(PinsFileAddresses, AgreeWithPythonIpaddress) {
    const std::vector<std::string> texts = {
        "127.0.0.1", "0.0.0.0", "255.255.255.255", "192.0.2.7", "10.0.0.300", "1.2.3",
        "1.2.3.4.5", "01.2.3.4", "1.2.3.04", "1..2.3", "1.2.3.", ".1.2.3", "1.2.3.-4",
        "a.b.c.d", "localhost", "", " 1.2.3.4", "::", "::1", "1::", "2001:db8::7",
        "2001:DB8:0:0:0:0:0:7", "2001:db8:0:0:0:0:0:0:7", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7::",
        "::2:3:4:5:6:7:8", "1:2:3:4:5:6:7::8", "1:2:3:4:5:6:7", ":1::", "1:::2", "1::2::3",
        "12345::", "fe80::g", "::ffff:192.0.2.1", "::192.0.2.1", "1:2:3:4:5:6:1.2.3.4",
        "1:2:3:4:5:6:7:1.2.3.4", "::1.2.3", "::1.2.3.4:5", "1:", ":1", ":", "::0:0:0",
        "0:0:0:0:0:0:0:0", "fe80::1%eth0", "fe80::1%", "ffff::ffff", "1.2.3.4%eth0",
    };
    // One line per text: the packed bytes in hex, or "-".
    std::string script = "import ipaddress, sys\n"
                         "for t in sys.stdin.read().split('\\n')[:-1]:\n"
                         "    try:\n"
                         "        a = ipaddress.ip_address(t)\n"
                         "        if a.version == 6 and a.ipv4_mapped: a = a.ipv4_mapped\n"
                         "        print(a.packed.hex())\n"
                         "    except ValueError:\n"
                         "        print('-')\n";
    testsupport::TempDir dir;
    testsupport::write_file(dir.file("check.py"), script);
    std::string input;
    for (const std::string &t : texts) input += t + "\n";
    testsupport::write_file(dir.file("in"), input);
    std::string out;
    ASSERT_EQ(0, testsupport::run("python3 " + dir.file("check.py") + " < " + dir.file("in"), &out));
    size_t at = 0;
    for (const std::string &t : texts) {
        const size_t nl = out.find('\n', at);
        ASSERT_NE(std::string::npos, nl) << out;
        const std::string expected = out.substr(at, nl - at);
        at = nl + 1;
        IpLiteral ip;
        const bool parsed = sw::parse_ip_literal(t, &ip);
        EXPECT_EQ(expected, parsed ? hex_of(ip) : "-") << "'" << t << "'";
    }
    IpLiteral ip;
    ASSERT_TRUE(sw::parse_ip_literal("fe80::1%no-such-if", &ip));
    EXPECT_EQ("no-such-if", ip.scope_name);
    EXPECT_EQ(0u, ip.scope);
    ASSERT_TRUE(sw::parse_ip_literal("fe80::1%lo", &ip));
    EXPECT_EQ(1u, ip.scope);
    EXPECT_TRUE(ip.scope_name.empty());
    EXPECT_FALSE(sw::parse_ip_literal(std::string("10.0.0.1\0junk", 13), &ip));
}

struct Parsed {
    bool ok;
    std::string error;
};

// Returns the message next to the result, because the cases also require it to stay empty when the
// text parses.
Parsed parse(const std::string &text, PinsTable *table) {
    std::string error;
    const bool ok = table->parse(text, &error);
    return {ok, error};
}

TEST(PinsFileLines, EveryFormAndItsErrors) {
    const std::string p1 = pin_text(1), p2 = pin_text(2);
    struct Case {
        std::string text, error;  // "" parses
    } cases[] = {
        {"", ""},
        {"# a fleet\n\n   \n\t# indented comment\n", ""},
        {"10.0.0.1 " + p1 + "\n10.0.0.1:8443 " + p1 + ";" + p2 + "\n", ""},
        {"2001:db8::7 " + p1 + "\r\n[2001:db8::7]:443 " + p2 + "  # the gateway\r\n", ""},
        {"10.0.0.1\t" + p1, ""},  // a tab, no line feed at the end
        {"# one\n10.0.0.300 " + p1 + "\n", "line 2: '10.0.0.300' is not an IPv4 or IPv6 address, IPv4:port or [IPv6]:port"},
        {"device.local " + p1, "line 1: 'device.local' is not an IPv4 or IPv6 address, IPv4:port or [IPv6]:port"},
        {"10.0.0.1:0 " + p1, "line 1: '10.0.0.1:0' is not an IPv4 or IPv6 address, IPv4:port or [IPv6]:port"},
        {"10.0.0.1:65536 " + p1, "line 1: '10.0.0.1:65536' is not an IPv4 or IPv6 address, IPv4:port or [IPv6]:port"},
        {"10.0.0.1:080 " + p1, "line 1: '10.0.0.1:080' is not an IPv4 or IPv6 address, IPv4:port or [IPv6]:port"},
        {"[10.0.0.1]:80 " + p1, "line 1: '[10.0.0.1]:80' is not an IPv4 or IPv6 address, IPv4:port or [IPv6]:port"},
        {"[::1] " + p1, "line 1: '[::1]' is not an IPv4 or IPv6 address, IPv4:port or [IPv6]:port"},
        {"[::1]:80x " + p1, "line 1: '[::1]:80x' is not an IPv4 or IPv6 address, IPv4:port or [IPv6]:port"},
        {"::1:80 " + p1, ""},  // an IPv6 literal whose last group is 80
        {"\n\n10.0.0.1\n", "line 3: no pin after 10.0.0.1"},
        {"10.0.0.1 " + p1 + " " + p2, "line 1: '" + p2 + "' after the pins (pins are separated by ';')"},
        {"10.0.0.1 " + p1 + ";", "line 1: '" + p1 + ";' is not a list of sha256//<base64 of 32 bytes> separated by ';'"},
        {"10.0.0.1 sha1//abc", "line 1: 'sha1//abc' is not a list of sha256//<base64 of 32 bytes> separated by ';'"},
        {"10.0.0.1 " + p1 + "\n10.0.0.1 " + p2, "line 2: 10.0.0.1 is already on line 1"},
        {"::1 " + p1 + "\n0:0::1 " + p2, "line 2: 0:0::1 is already on line 1"},
        {"[::1]:80 " + p1 + "\n::1 " + p2 + "\n[::1]:81 " + p2, ""},
        // One device however its address is written.
        {"10.0.0.1 " + p1 + "\n::ffff:10.0.0.1 " + p2, "line 2: ::ffff:10.0.0.1 is already on line 1"},
        {"10.0.0.1:80 " + p1 + "\n[::ffff:a00:1]:80 " + p2, "line 2: [::ffff:a00:1]:80 is already on line 1"},
        {"fe80::1%lo " + p1 + "\nfe80::1%1 " + p2, "line 2: fe80::1%1 is already on line 1"},
        // A byte order mark begins the file only; bytes that are not text
        // are shown escaped, never cut the line at a NUL.
        {"\xEF\xBB\xBF" "10.0.0.1 " + p1 + "\n", ""},
        {"\xEF\xBB\xBF", ""},
        {"\xEF\xBB\xBF" "bad " + p1, "line 1: 'bad' is not an IPv4 or IPv6 address, IPv4:port or [IPv6]:port"},
        {"10.0.0.1 " + p1 + "\n\xEF\xBB\xBF" "10.0.0.2 " + p1, "line 2: '\\xef\\xbb\\xbf10.0.0.2' is not an IPv4 or IPv6 address, IPv4:port or [IPv6]:port"},
        {std::string("10.0.0.1\0x ", 11) + p1, "line 1: '10.0.0.1\\x00x' is not an IPv4 or IPv6 address, IPv4:port or [IPv6]:port"},
        {"10.0.0.1 " + p1 + std::string(";\0\x7f", 3), "line 1: '" + p1 + ";\\x00\\x7f' is not a list of sha256//<base64 of 32 bytes> separated by ';'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        PinsTable table;
        const Parsed r = parse(c.text, &table);
        EXPECT_EQ(c.error.empty(), r.ok);
        EXPECT_EQ(c.error, r.error);
    }
}

TEST(PinsFileLines, AnEntryWithThePortWinsOverTheAddressAlone) {
    PinsTable table;
    ASSERT_TRUE(parse("10.0.0.1 " + pin_text(1) + "\n10.0.0.1:8443 " + pin_text(2) + ";" +
                          pin_text(3) + "\n[2001:db8::7]:443 " + pin_text(4) + "\nfe80::1%eth0 " +
                          pin_text(5) + "\nfe80::2%lo " + pin_text(6) + "\n",
                      &table)
                    .ok);
    EXPECT_EQ(5u, table.size());
    struct Lookup {
        const char *ip;
        int port;
        std::vector<unsigned char> pins;  // empty: no entry
    } lookups[] = {
        {"10.0.0.1", 8443, {2, 3}}, {"10.0.0.1", 443, {1}},     {"10.0.0.2", 8443, {}},
        {"2001:db8::7", 443, {4}},   {"2001:DB8:0::7", 443, {4}}, {"2001:db8::7", 444, {}},
        {"fe80::1%eth0", 1, {5}},    {"fe80::1%eth1", 1, {}},     {"fe80::1", 1, {}},
        {"::ffff:10.0.0.1", 443, {1}}, {"::ffff:a00:1", 8443, {2, 3}},
        {"fe80::2%lo", 1, {6}},        {"fe80::2%1", 1, {6}},        {"fe80::2", 1, {}},
    };
    for (const Lookup &l : lookups) {
        SCOPED_TRACE(std::string(l.ip) + " port " + std::to_string(l.port));
        IpLiteral ip;
        ASSERT_TRUE(sw::parse_ip_literal(l.ip, &ip));
        const std::vector<PinDigest> *found = table.find(ip, l.port);
        std::vector<PinDigest> expected;
        for (unsigned char n : l.pins) expected.push_back(digest_of(n));
        if (l.pins.empty()) EXPECT_EQ(nullptr, found);
        else if (found == nullptr) ADD_FAILURE() << "no entry";
        else EXPECT_EQ(expected, *found);
    }
}

// Writes a new file and renames it over the old, as the README tells hosts.
void replace(const std::string &path, const std::string &text) {
    // The new text is complete under another name before the rename, which on POSIX swaps the name
    // in one step. Writing to the path itself would let a reader meet a half-written file.
    testsupport::write_file(path + ".new", text);
    // A failed ASSERT leaves only this helper; the calling test goes on and fails at its next
    // check.
    ASSERT_EQ(0, std::rename((path + ".new").c_str(), path.c_str()));
}

// The file system's clock well past every stamp: no file is racily clean.
uint64_t clock_far_ahead() { return ZRT_FileClockNow() + 3600 * ZRT_FILE_CLOCK_SECOND; }

TEST(PinsFileReading, ReadAgainOnlyWhenItChanges) {
    testsupport::TempDir dir;
    const std::string path = dir.file("pins");
    PinsFile file(path);
    file.set_test_clock(clock_far_ahead, nullptr);
    const std::string missing = "SEALWIRE_TLS_PINS_FILE='" + path + "' cannot be read (system error 2)";
    EXPECT_EQ(missing, file.current().error);
    replace(path, "10.0.0.1 " + pin_text(1) + "\n");
    const PinsFile::Contents first = file.current();
    ASSERT_NE(nullptr, first.table) << first.error;
    // Unchanged: the same table, not a new parse.
    EXPECT_EQ(first.table, file.current().table);
    // Same size, same second: the new file is still told apart.
    replace(path, "10.0.0.2 " + pin_text(1) + "\n");
    const PinsFile::Contents second = file.current();
    ASSERT_NE(nullptr, second.table);
    EXPECT_NE(first.table, second.table);
    IpLiteral ip;
    ASSERT_TRUE(sw::parse_ip_literal("10.0.0.2", &ip));
    EXPECT_NE(nullptr, second.table->find(ip, 1));
    // A line that does not parse refuses until the file is mended.
    replace(path, "10.0.0.2 " + pin_text(1) + "\n10.0.0.3\n");
    const std::string broken = "SEALWIRE_TLS_PINS_FILE='" + path + "' line 2: no pin after 10.0.0.3";
    EXPECT_EQ(broken, file.current().error);
    EXPECT_EQ(nullptr, file.current().table);
    replace(path, "10.0.0.3 " + pin_text(3) + "\n");
    EXPECT_NE(nullptr, file.current().table);
    ASSERT_EQ(0, std::remove(path.c_str()));
    EXPECT_EQ(missing, file.current().error);
    // Too large to be a pins file.
    testsupport::write_file(path, std::string(PinsFile::kMaxBytes + 1, '#'));
    EXPECT_EQ("SEALWIRE_TLS_PINS_FILE='" + path + "' is larger than " +
                  std::to_string(PinsFile::kMaxBytes) + " bytes",
              file.current().error);
}

// Rewrites the file in place: the same inode, as an editor that saves in
// place or "echo > file" leaves it.
void rewrite(const std::string &path, const std::string &text) {
    FILE *f = std::fopen(path.c_str(), "r+");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(text.size(), std::fwrite(text.data(), 1, text.size(), f));
    ASSERT_EQ(0, std::fclose(f));
}

// The pin of 10.0.0.1 in the file as it reads now; 0 when there is none.
int pin_now(PinsFile &file) {
    IpLiteral ip;
    EXPECT_TRUE(sw::parse_ip_literal("10.0.0.1", &ip));
    const PinsFile::Contents c = file.current();
    const std::vector<PinDigest> *pins = c.table != nullptr ? c.table->find(ip, 443) : nullptr;
    return pins != nullptr && pins->size() == 1 ? (*pins)[0][0] : 0;
}

// A file system whose stamps never move within the test: every write lands
// in the tick of the stamp before it, as on one with coarse stamps.
constexpr uint64_t kFrozenStamp = 1700000000ull * ZRT_FILE_CLOCK_SECOND;
uint64_t g_fake_now = 0;
uint64_t fake_clock() { return g_fake_now; }
void frozen(ZRT_FileStamp *stamp) { stamp->modified = stamp->changed = kFrozenStamp; }

TEST(PinsFileReading, ASameSizeRewriteWithinItsStampsTickIsSeen) {
    testsupport::TempDir dir;
    const std::string path = dir.file("pins");
    testsupport::write_file(path, "10.0.0.1 " + pin_text(1) + "\n");
    PinsFile file(path);
    file.set_test_clock(fake_clock, frozen);
    g_fake_now = kFrozenStamp;
    EXPECT_EQ(1, pin_now(file));
    // The same size, the same stamp: a revocation the stamp cannot show.
    rewrite(path, "10.0.0.1 " + pin_text(2) + "\n");
    EXPECT_EQ(2, pin_now(file));
    rewrite(path, "10.0.0.1 " + pin_text(3) + "\n");
    g_fake_now = kFrozenStamp + PinsFile::kRacyMargin;  // still within the margin
    EXPECT_EQ(3, pin_now(file));
    // Read once the stamp is safely in the past, the file is clean: the
    // same table from then on, no read an exchange.
    g_fake_now = kFrozenStamp + PinsFile::kRacyMargin + 1;
    EXPECT_EQ(3, pin_now(file));
    const PinsFile::Contents clean = file.current();
    EXPECT_EQ(clean.table, file.current().table);
}

// The same on a file system with coarse stamps, with the real clock: ramfs
// stamps in scheduler ticks. Mounting needs root; without it the case
// above shows the same with a faked clock.
TEST(PinsFileReading, ASameSizeRewriteOnRamfsIsSeen) {
    testsupport::TempDir dir;
    const std::string mount_point = dir.file("ramfs");
    ASSERT_EQ(0, testsupport::run("mkdir " + testsupport::shell_quote(mount_point)));
    if (testsupport::run("mount -t ramfs sealwire-test " + testsupport::shell_quote(mount_point) +
                         " 2>/dev/null") != 0)
        GTEST_SKIP() << "ramfs cannot be mounted here (needs root); "
                        "ASameSizeRewriteWithinItsStampsTickIsSeen covers it with a faked clock";
    struct Unmount {
        std::string at;
        ~Unmount() { testsupport::run("umount " + testsupport::shell_quote(at)); }
    } unmount{mount_point};
    const std::string path = mount_point + "/pins";
    int missed = 0;
    constexpr int kTrials = 100;
    for (int t = 0; t < kTrials; ++t) {
        const unsigned char old_pin = static_cast<unsigned char>(2 * (t % 100) + 1);
        testsupport::write_file(path, "10.0.0.1 " + pin_text(old_pin) + "\n");
        PinsFile file(path);
        EXPECT_EQ(old_pin, pin_now(file));
        rewrite(path, "10.0.0.1 " + pin_text(static_cast<unsigned char>(old_pin + 1)) + "\n");
        if (pin_now(file) != old_pin + 1) ++missed;
    }
    EXPECT_EQ(0, missed) << "of " << kTrials << " rewrites";
}

// Out of descriptors at a reload: that exchange is refused, the next one
// reads the file again instead of keeping the failure.
TEST(PinsFileReading, NoDescriptorLeftIsTriedAgainAtTheNextExchange) {
    testsupport::TempDir dir;
    const std::string path = dir.file("pins");
    testsupport::write_file(path, "10.0.0.1 " + pin_text(1) + "\n");
    PinsFile file(path);
    file.set_test_clock(clock_far_ahead, nullptr);
    rlimit saved{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    std::vector<int> held;
    PinsFile::Contents starved;
    {
        rlimit low = saved;
        low.rlim_cur = static_cast<rlim_t>(testsupport::open_fd_count() + 16);
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
        for (int i = 0; i < 4096; ++i) {
            const int fd = dup(0);
            if (fd < 0) break;
            held.push_back(fd);
        }
        starved = file.current();
        for (int fd : held) close(fd);
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
    }
    EXPECT_EQ(nullptr, starved.table);
    EXPECT_EQ("SEALWIRE_TLS_PINS_FILE='" + path + "' cannot be read (system error " +
                  std::to_string(EMFILE) + ")",
              starved.error);
    EXPECT_EQ(1, pin_now(file));
}

// Eight threads read the file while it is replaced again and again. Every
// version gives all its devices the same pin: a table with two different
// pins would be a mix of two versions.
TEST(PinsFileReading, ThreadsSeeTheOldOrTheNewFileWhole) {
    testsupport::TempDir dir;
    const std::string path = dir.file("pins");
    constexpr int kDevices = 40, kVersions = 60, kThreads = 8;
    std::vector<std::string> versions;
    for (int v = 0; v < kVersions; ++v) {
        std::string text = "# version " + std::to_string(v) + "\n";
        for (int d = 1; d <= kDevices; ++d)
            text += "10.0.0." + std::to_string(d) + " " + pin_text(static_cast<unsigned char>(v)) + "\n";
        versions.push_back(text);
    }
    // The first version has to be in place before the threads start, or their first reads would
    // count as unusable.
    replace(path, versions[0]);
    PinsFile file(path);
    std::vector<IpLiteral> devices(kDevices);
    for (int d = 0; d < kDevices; ++d)
        ASSERT_TRUE(sw::parse_ip_literal("10.0.0." + std::to_string(d + 1), &devices[d]));
    std::atomic<bool> done{false};
    std::atomic<int> mixed{0}, unusable{0}, reads{0};
    std::vector<std::set<int>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each thread makes at least 10 reads even if the replacing is already over, and the
            // upper bound ends the loop should done never be set.
            for (int i = 0; i < 100000 && (!done || i < 10); ++i) {
                // All checks of one round use this one result. Calling current() again for each
                // device could rightly return a newer version and look like a mix.
                const PinsFile::Contents c = file.current();
                reads++;
                if (c.table == nullptr) {
                    unusable++;
                    continue;
                }
                const std::vector<PinDigest> *first = c.table->find(devices[0], 443);
                if (first == nullptr || first->size() != 1) {
                    // Device 1 has exactly one pin in every version, so a missing entry or another
                    // count means an incomplete table.
                    mixed++;
                    continue;
                }
                for (const IpLiteral &d : devices) {
                    const std::vector<PinDigest> *pins = c.table->find(d, 443);
                    if (pins == nullptr || *pins != *first) mixed++;
                }
                // The first byte of the digest is the version number. Each thread writes to its
                // own set, so no lock is needed.
                seen[t].insert((*first)[0][0]);
            }
        });
    for (int v = 1; v < kVersions; ++v) {
        replace(path, versions[v]);
        // The pause gives the readers time to meet the versions in between; without it the 59
        // replacements could be over after very few reads.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    done = true;
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(0, mixed.load());
    EXPECT_EQ(0, unusable.load());
    // The last version is what everyone reads now.
    const PinsFile::Contents last = file.current();
    ASSERT_NE(nullptr, last.table);
    // The last version is 59. Port 1 works as well as 443 because the entries have no port.
    EXPECT_EQ(digest_of(kVersions - 1), (*last.table->find(devices[0], 1))[0]);
    std::set<int> all;
    for (const std::set<int> &s : seen) all.insert(s.begin(), s.end());
    // Seeing a single version would mean that no replacement fell among the reads, and then the
    // zero counts above would prove nothing.
    EXPECT_GT(all.size(), 1u) << "the threads never saw the file change";
}

}  // namespace
