// Per-device pins: the file SEALWIRE_TLS_PINS_FILE names, one device a line
// ("ADDRESS PIN[;PIN...]"), read again at the next exchange whenever it
// changes, so that a host adds a device by renaming a new file over it.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "zrt/zrt.h"

namespace sw {

using PinDigest = std::array<unsigned char, 32>;

// One pin: "sha256//" and the base64 of 32 bytes in its one canonical form.
bool read_pin(const std::string &text, PinDigest *out);
// Pins separated by ';', none of them empty.
bool read_pins(const std::string &value, std::vector<PinDigest> *out);

// An IPv4 or IPv6 literal in a form that compares: "::1" and "0::1" are
// one address. An IPv6 scope ("%eth0") is kept as written.
struct IpLiteral {
    bool v6 = false;
    std::array<unsigned char, 16> bytes{};  // IPv4: the first 4
    std::string scope;
};

// Dotted IPv4 (no leading zeros) or IPv6 (with an optional scope); false
// for anything else, host names included.
bool parse_ip_literal(const std::string &text, IpLiteral *out);

// The parsed contents of a pins file.
class PinsTable {
public:
    // Takes the file's text: '#' starts a comment, blank lines are skipped.
    // False with *error "line N: why" at the first line that does not parse.
    bool parse(const std::string &text, std::string *error);
    // The pins of the entry for the device: one with its port before one
    // with the address alone; null when it has none.
    const std::vector<PinDigest> *find(const IpLiteral &ip, int port) const;
    size_t size() const { return entries_.size(); }

private:
    std::unordered_map<std::string, std::vector<PinDigest>> entries_;
};

// The file as the exchanges see it: one stat an exchange, read and parsed
// again only when its stamp changed. Exchanges on many threads get either
// the old or the new contents, whole.
class PinsFile {
public:
    // Files larger than this are refused (a fleet's lines fit many times).
    static constexpr size_t kMaxBytes = 16u << 20;

    explicit PinsFile(std::string path) : path_(std::move(path)) {}
    const std::string &path() const { return path_; }

    struct Contents {
        std::shared_ptr<const PinsTable> table;  // null when error is set
        std::string error;                       // why the file cannot be used
    };
    Contents current();

private:
    Contents load(ZRT_FileStamp *stamp, bool *exists);

    const std::string path_;
    std::mutex mutex_;   // guards the members below
    std::mutex reload_;  // one reader of the file at a time
    bool loaded_ = false, exists_ = false;
    ZRT_FileStamp stamp_;
    std::shared_ptr<const PinsTable> table_;
    std::string error_;
};

}  // namespace sw
