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

// An IPv4 or IPv6 address as ZRT_ParseIp reads it, in a form that
// compares: "::1" and "0::1" are one address, "::ffff:10.0.0.1" is
// 10.0.0.1, "%lo" and "%1" name one interface.
using IpLiteral = ZRT_IpAddress;

// ZRT_ParseIp on a word of the file; false for anything else, host names
// and words with a NUL included.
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
// again when its stamp changed, and at every exchange while the stamp is
// too recent to tell a rewrite within its tick. Exchanges on many threads
// get either the old or the new contents, whole. No lock is held while the
// file is read.
class PinsFile {
public:
    // Files larger than this are refused (a fleet's lines fit many times).
    static constexpr size_t kMaxBytes = 16u << 20;
    // How long after its stamp a file is still read at every exchange: the
    // coarsest stamps in use (FAT's 2 s) and the file system clock's tick.
    static constexpr uint64_t kRacyMargin = 2 * ZRT_FILE_CLOCK_SECOND + ZRT_FILE_CLOCK_SECOND / 10;

    explicit PinsFile(std::string path) : path_(std::move(path)) {}
    const std::string &path() const { return path_; }

    struct Contents {
        std::shared_ptr<const PinsTable> table;  // null when error is set
        std::string error;                       // why the file cannot be used
    };
    Contents current();

    // Reads the file as current() does, without the cache: its table, or the
    // error of the file (a setting module may check a new file with it).
    // *result tells a failure that is not the file's own (Transient).
    Contents load(ZRT_FileStamp *stamp, ZRT_ReadResult *result);

    // Tests: the clock of the file system, and a change made to every stamp
    // read (a file system whose stamps never move); before any current().
    void set_test_clock(uint64_t (*now)(), void (*restamp)(ZRT_FileStamp *));

private:
    const std::string path_;
    uint64_t (*clock_)() = ZRT_FileClockNow;
    void (*restamp_)(ZRT_FileStamp *) = nullptr;
    std::mutex mutex_;  // guards the members below
    bool loaded_ = false, exists_ = false, racy_ = false;
    ZRT_FileStamp stamp_;
    std::shared_ptr<const PinsTable> table_;
    std::string error_;
};

}  // namespace sw
