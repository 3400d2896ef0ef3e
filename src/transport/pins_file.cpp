/*
 * Reads, caches and looks up the TLS pins listed for devices in a text file. PinsFile::current
 * stats the file on each call and goes on to load only when the cached result no longer matches;
 * load parses the text into a fresh PinsTable. Parsing a line yields an address, a port and a list
 * of digests, and both the parser and find build the map key with key_of, so they must agree on
 * its layout. Text that fails to parse gives an error and a null table, not part of the list.
 */
#include "transport/pins_file.h"

#include <cstring>
#include <new>
#include <utility>

#include <openssl/evp.h>

namespace sw {
namespace {

constexpr char kPinPrefix[] = "sha256//";
constexpr size_t kPinTextLen = 44;  // base64 of 32 bytes, one '=' at the end

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four decimal parts of 0-255, no leading zeros (which some readers take
// for octal).
bool parse_ipv4(const std::string &s, unsigned char *out) {
    size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= s.size() || s[at] != '.') return false;
            ++at;
        }
        const size_t start = at;
        // At most three digits are taken, so value cannot overflow; in "1234" the 4 stays unread
        // and fails the next test for '.' or for the end of the text.
        unsigned value = 0;
        while (at < s.size() && is_digit(s[at]) && at - start < 3) value = value * 10 + (s[at++] - '0');
        const size_t len = at - start;
        if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return false;
        out[part] = static_cast<unsigned char>(value);
    }
    return at == s.size();
}

// Groups of 1-4 hex digits separated by ':' (the last two may be written as
// dotted IPv4); one "::" stands for one or more zero groups.
bool parse_ipv6(const std::string &s, unsigned char *out) {
    // head collects the bytes before "::" and tail those after it, because the length of the gap
    // is known only at the end. For "fe80::1" head is fe 80 and tail is 00 01; the result is head,
    // twelve zero bytes, then tail.
    unsigned char head[16], tail[16];
    size_t head_len = 0, tail_len = 0;  // bytes
    bool gap = false;
    size_t at = 0;
    // A leading "::" is taken here because each pass of the loop must start with a group, and
    // would refuse an empty one.
    if (s.compare(0, 2, "::") == 0) {
        gap = true;
        at = 2;
        if (at == s.size()) {
            std::memset(out, 0, 16);
            return true;
        }
    } else if (!s.empty() && s[0] == ':') {
        return false;
    }
    for (;;) {
        unsigned char *bytes = gap ? tail : head;
        size_t &len = gap ? tail_len : head_len;
        // A dotted IPv4 ends the address.
        const size_t next_colon = s.find(':', at);
        const std::string rest = s.substr(at, next_colon == std::string::npos ? std::string::npos
                                                                              : next_colon - at);
        if (next_colon == std::string::npos && rest.find('.') != std::string::npos) {
            if (head_len + tail_len + 4 > 16 || !parse_ipv4(rest, bytes + len)) return false;
            len += 4;
            break;
        }
        unsigned value = 0;
        size_t digits = 0;
        // Up to five digits are read, one more than a group may have, so that "12345" is seen as
        // too long by the check below.
        while (at < s.size() && digits < 5 && hex_value(s[at]) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_value(s[at++]));
            ++digits;
        }
        if (digits == 0 || digits > 4 || head_len + tail_len + 2 > 16) return false;
        // High byte first, whatever the machine's byte order: "1f" is stored as 00 1f.
        bytes[len++] = static_cast<unsigned char>(value >> 8);
        bytes[len++] = static_cast<unsigned char>(value);
        if (at == s.size()) break;
        if (s[at] != ':') return false;
        ++at;
        if (at < s.size() && s[at] == ':') {
            if (gap) return false;  // a second "::"
            gap = true;
            ++at;
            // An address such as "fe80::" ends with the gap, which leaves tail empty.
            if (at == s.size()) break;
        } else if (at == s.size()) {
            return false;  // a single ':' at the end
        }
    }
    // A gap must stand for at least one group, so at most 14 bytes may be written out; without a
    // gap all 16 must be.
    if (gap ? head_len + tail_len > 14 : head_len != 16) return false;
    std::memset(out, 0, 16);
    std::memcpy(out, head, head_len);
    std::memcpy(out + 16 - tail_len, tail, tail_len);
    return true;
}

// The table's key: family, address, port (0: any), scope.
std::string key_of(const IpLiteral &ip, int port) {
    // All 16 address bytes go in, for IPv4 too, so the part before the scope has a fixed 19 bytes
    // and the scope, of any length, comes last. Port 443 becomes the bytes 01 and BB.
    std::string key;
    key.reserve(19 + ip.scope.size());
    key.push_back(ip.v6 ? '6' : '4');
    key.append(reinterpret_cast<const char *>(ip.bytes.data()), ip.bytes.size());
    key.push_back(static_cast<char>(port >> 8));
    key.push_back(static_cast<char>(port & 0xFF));
    key += ip.scope;
    return key;
}

// A port of 1-65535 in decimal without leading zeros.
bool parse_port(const std::string &s, int *port) {
    // Five digits at most keep value under 100000, so the sum below cannot overflow before the
    // range check.
    if (s.empty() || s.size() > 5 || s[0] == '0') return false;
    int value = 0;
    for (char c : s) {
        if (!is_digit(c)) return false;
        value = value * 10 + (c - '0');
    }
    if (value > 65535) return false;
    *port = value;
    return true;
}

// IPv4, IPv4:port, IPv6, [IPv6]:port; port 0 for the address alone.
bool parse_device(const std::string &s, IpLiteral *ip, int *port) {
    *port = 0;
    if (!s.empty() && s[0] == '[') {
        const size_t close = s.find(']');
        // The test for npos must come first: compare throws when its position lies past the end of
        // the string.
        if (close == std::string::npos || s.compare(close, 2, "]:") != 0) return false;
        return parse_ip_literal(s.substr(1, close - 1), ip) && ip->v6 &&
               parse_port(s.substr(close + 2), port);
    }
    // Exactly one colon means IPv4 with a port. With more, the whole text is one IPv6 address, so
    // "::1:443" has 443 as its last group and no port; a port needs the brackets.
    const size_t colon = s.find(':');
    if (colon != std::string::npos && s.find(':', colon + 1) == std::string::npos)
        return parse_ip_literal(s.substr(0, colon), ip) && !ip->v6 &&
               parse_port(s.substr(colon + 1), port);
    return parse_ip_literal(s, ip);
}

// '\r' counts as blank, so lines ending in CRLF parse like those ending in LF.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The blank-separated words of a line.
std::vector<std::string> words_of(const std::string &line) {
    std::vector<std::string> words;
    size_t at = 0;
    for (;;) {
        while (at < line.size() && is_blank(line[at])) ++at;
        if (at == line.size()) return words;
        const size_t start = at;
        while (at < line.size() && !is_blank(line[at])) ++at;
        words.push_back(line.substr(start, at - start));
    }
}

}  // namespace

bool read_pin(const std::string &text, PinDigest *out) {
    const size_t prefix = sizeof kPinPrefix - 1;
    if (text.size() != prefix + kPinTextLen || text.compare(0, prefix, kPinPrefix) != 0)
        return false;
    const unsigned char *b64 = reinterpret_cast<const unsigned char *>(text.data() + prefix);
    // 33 bytes: EVP_DecodeBlock counts the '=' as a zero byte, so 44 characters give 33, of which
    // the first 32 are the digest.
    unsigned char decoded[kPinTextLen / 4 * 3];
    if (EVP_DecodeBlock(decoded, b64, static_cast<int>(kPinTextLen)) != sizeof decoded)
        return false;
    // Encoding the digest again and comparing refuses text that decodes but is not the canonical
    // form, such as one with stray low bits in the last character before '='. The extra byte is
    // for the NUL that EVP_EncodeBlock writes.
    unsigned char again[kPinTextLen + 1];
    if (EVP_EncodeBlock(again, decoded, static_cast<int>(out->size())) !=
            static_cast<int>(kPinTextLen) ||
        std::memcmp(again, b64, kPinTextLen) != 0)
        return false;
    std::memcpy(out->data(), decoded, out->size());
    return true;
}

// Pins are appended as they are read, so on false *out may hold those before the bad one. A ';' at
// the end leaves an empty last pin, which read_pin refuses.
bool read_pins(const std::string &value, std::vector<PinDigest> *out) {
    size_t start = 0;
    for (;;) {
        const size_t end = value.find(';', start);
        PinDigest d;
        if (!read_pin(value.substr(start, end == std::string::npos ? end : end - start), &d))
            return false;
        out->push_back(d);
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

bool parse_ip_literal(const std::string &text, IpLiteral *out) {
    *out = IpLiteral();
    if (text.find(':') == std::string::npos) return parse_ipv4(text, out->bytes.data());
    out->v6 = true;
    const size_t percent = text.find('%');
    if (percent != std::string::npos) {
        out->scope = text.substr(percent + 1);
        if (out->scope.empty() || out->scope.find_first_of("%/[]") != std::string::npos)
            return false;
    }
    return parse_ipv6(text.substr(0, percent), out->bytes.data());
}

bool PinsTable::parse(const std::string &text, std::string *error) {
    entries_.clear();
    std::unordered_map<std::string, size_t> line_of;
    size_t number = 0;
    for (size_t at = 0; at < text.size();) {
        // Blank and comment lines are counted too, so the number in an error matches the one an
        // editor shows.
        ++number;
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        line = line.substr(0, line.find('#'));
        const std::vector<std::string> words = words_of(line);
        if (words.empty()) continue;
        const std::string where = "line " + std::to_string(number) + ": ";
        IpLiteral ip;
        int port = 0;
        if (!parse_device(words[0], &ip, &port)) {
            *error = where + "'" + words[0] +
                     "' is not an IPv4 or IPv6 address, IPv4:port or [IPv6]:port";
            return false;
        }
        if (words.size() == 1) {
            *error = where + "no pin after " + words[0];
            return false;
        }
        if (words.size() > 2) {
            *error = where + "'" + words[2] + "' after the pins (pins are separated by ';')";
            return false;
        }
        std::vector<PinDigest> pins;
        if (!read_pins(words[1], &pins)) {
            *error = where + "'" + words[1] +
                     "' is not a list of sha256//<base64 of 32 bytes> separated by ';'";
            return false;
        }
        const std::string key = key_of(ip, port);
        // Duplicates are found by key, not by spelling: "::1" after "0::1" is refused with the
        // earlier line's number. An address alone and the same address with a port have different
        // keys and may both be listed.
        const auto first = line_of.emplace(key, number);
        if (!first.second) {
            *error = where + words[0] + " is already on line " + std::to_string(first.first->second);
            return false;
        }
        entries_.emplace(key, std::move(pins));
    }
    return true;
}

const std::vector<PinDigest> *PinsTable::find(const IpLiteral &ip, int port) const {
    auto it = entries_.find(key_of(ip, port));
    // Port 0 is the key of an entry without a port; parse_port refuses 0, so no written port can
    // collide with it.
    if (it == entries_.end()) it = entries_.find(key_of(ip, 0));
    return it == entries_.end() ? nullptr : &it->second;
}

// The table is handed out as a shared pointer, so a caller keeps the one it got while another
// thread installs a newer one. Errors are cached like tables: an unchanged bad file, or one still
// missing, is not read again.
PinsFile::Contents PinsFile::current() {
    ZRT_FileStamp now;
    const bool exists = ZRT_StatFile(path_.c_str(), &now);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (loaded_ && exists == exists_ && (!exists || now == stamp_)) return {table_, error_};
    }
    // Changed: one thread reads it, the others wait for what it read.
    std::lock_guard<std::mutex> reading(reload_);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Checked again because another thread may have loaded the file while this one waited for
        // reload_. reload_ is taken before mutex_, and mutex_ is not held while the file is read.
        if (loaded_ && exists == exists_ && (!exists || now == stamp_)) return {table_, error_};
    }
    ZRT_FileStamp read_stamp;
    bool read = false;
    Contents c = load(&read_stamp, &read);
    std::lock_guard<std::mutex> guard(mutex_);
    loaded_ = true;
    // A file that is there but could not be used is read again once it
    // changes; a missing one once it is there.
    exists_ = read || exists;
    // After a successful read the stamp is the one that came with the read, not the earlier stat,
    // since the file may have been replaced in between.
    stamp_ = read ? read_stamp : now;
    table_ = c.table;
    error_ = c.error;
    return c;
}

PinsFile::Contents PinsFile::load(ZRT_FileStamp *stamp, bool *read) {
    Contents c;
    const std::string name = "SEALWIRE_TLS_PINS_FILE='" + path_ + "' ";
    std::string text;
    bool too_long = false;
    *read = ZRT_ReadFile(path_.c_str(), kMaxBytes, &text, stamp, &too_long);
    if (!*read) {
        c.error = name + (too_long ? "is larger than " + std::to_string(kMaxBytes) + " bytes"
                                   : std::string("cannot be read"));
        return c;
    }
    // A new table for each load: one already handed out is never altered, and one left half filled
    // by a failed parse is dropped here.
    auto table = std::make_shared<PinsTable>();
    std::string why;
    if (!table->parse(text, &why)) {
        c.error = name + why;
        return c;
    }
    c.table = std::move(table);
    return c;
}

}  // namespace sw
