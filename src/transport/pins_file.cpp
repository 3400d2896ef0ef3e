#include "transport/pins_file.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include <openssl/evp.h>

namespace sw {
namespace {

constexpr char kPinPrefix[] = "sha256//";
constexpr size_t kPinTextLen = 44;  // base64 of 32 bytes, one '=' at the end

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The table's key: family, address, port (0: any), scope (an interface
// index, or the name of an interface that was not there when the file was
// read).
std::string key_of(const IpLiteral &ip, int port, uint32_t scope, const std::string &scope_name) {
    std::string key;
    key.reserve(24 + scope_name.size());
    key.push_back(ip.v6 ? '6' : '4');
    key.append(reinterpret_cast<const char *>(ip.bytes), sizeof ip.bytes);
    key.push_back(static_cast<char>(port >> 8));
    key.push_back(static_cast<char>(port & 0xFF));
    if (!scope_name.empty()) {
        key.push_back('n');
        key += scope_name;
    } else if (scope != 0) {
        key.push_back('i');
        for (int shift = 24; shift >= 0; shift -= 8) key.push_back(static_cast<char>(scope >> shift));
    }
    return key;
}

std::string key_of(const IpLiteral &ip, int port) {
    return key_of(ip, port, ip.scope, ip.scope_name);
}

// A word of a line as an ERROR line shows it: bytes outside printable
// ASCII (a NUL, a control byte, a stray byte of another encoding) as \xNN,
// so that the line is whole and says what is in the file.
std::string shown(const std::string &word) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char ch : word) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(ch);
        } else {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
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
        if (close == std::string::npos || s.compare(close, 2, "]:") != 0) return false;
        const std::string inside = s.substr(1, close - 1);
        return inside.find(':') != std::string::npos && parse_ip_literal(inside, ip) &&
               parse_port(s.substr(close + 2), port);
    }
    const size_t colon = s.find(':');
    if (colon != std::string::npos && s.find(':', colon + 1) == std::string::npos)
        return s.find('.') < colon && parse_ip_literal(s.substr(0, colon), ip) && !ip->v6 &&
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
    // A NUL would end the text early: "10.0.0.1<NUL>junk" is no address.
    return text.find('\0') == std::string::npos && ZRT_ParseIp(text.c_str(), out);
}

bool PinsTable::parse(const std::string &text, std::string *error) {
    entries_.clear();
    std::unordered_map<std::string, size_t> line_of;
    size_t number = 0;
    // Editors on Windows begin a UTF-8 file with a byte order mark.
    static const char kBom[] = "\xEF\xBB\xBF";
    for (size_t at = text.compare(0, 3, kBom) == 0 ? 3 : 0; at < text.size();) {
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
            *error = where + "'" + shown(words[0]) +
                     "' is not an IPv4 or IPv6 address, IPv4:port or [IPv6]:port";
            return false;
        }
        if (words.size() == 1) {
            *error = where + "no pin after " + shown(words[0]);
            return false;
        }
        if (words.size() > 2) {
            *error = where + "'" + shown(words[2]) + "' after the pins (pins are separated by ';')";
            return false;
        }
        std::vector<PinDigest> pins;
        if (!read_pins(words[1], &pins)) {
            *error = where + "'" + shown(words[1]) +
                     "' is not a list of sha256//<base64 of 32 bytes> separated by ';'";
            return false;
        }
        const std::string key = key_of(ip, port);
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
    // An entry names its interface by number, or by a name that was no
    // interface when the file was read: the device's interface by either.
    const std::string name = ip.scope != 0 ? ZRT_InterfaceName(ip.scope) : std::string();
    for (const int p : {port, 0}) {
        auto it = entries_.find(key_of(ip, p));
        if (it == entries_.end() && !name.empty()) it = entries_.find(key_of(ip, p, 0, name));
        if (it != entries_.end()) return &it->second;
    }
    return nullptr;
}

void PinsFile::set_test_clock(uint64_t (*now)(), void (*restamp)(ZRT_FileStamp *)) {
    clock_ = now;
    restamp_ = restamp;
}

PinsFile::Contents PinsFile::current() {
    ZRT_FileStamp now;
    const bool exists = ZRT_StatFile(path_.c_str(), &now);
    if (exists && restamp_ != nullptr) restamp_(&now);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (loaded_ && !racy_ && exists == exists_ && (!exists || now == stamp_))
            return {table_, error_};
    }
    // Changed, or changed too recently to tell by its stamp: read without
    // any lock held, so that a slow file system holds only the exchanges
    // that need the new contents; each of them reads it for itself.
    const uint64_t read_at = clock_();
    ZRT_FileStamp read_stamp;
    ZRT_ReadResult result = ZRT_ReadResult::Failed;
    Contents c = load(&read_stamp, &result);
    if (result == ZRT_ReadResult::Read && restamp_ != nullptr) restamp_(&read_stamp);
    // Not the file's fault (no descriptor or memory left, an I/O error):
    // this exchange is refused, the next one reads again.
    if (result == ZRT_ReadResult::Transient) return c;
    const bool read = result == ZRT_ReadResult::Read;
    std::lock_guard<std::mutex> guard(mutex_);
    loaded_ = true;
    // A file that is there but could not be used is read again once it
    // changes; a missing one once it is there.
    exists_ = read || exists;
    stamp_ = read ? read_stamp : now;
    // As git treats a racily clean index entry: a write within the tick of
    // the stamp (or the coarser stamps of some file systems) would leave
    // size and times as they are, so a file stamped no earlier than a
    // margin before it was read is read again until its stamp is older.
    const uint64_t latest = stamp_.modified > stamp_.changed ? stamp_.modified : stamp_.changed;
    racy_ = exists_ && latest + kRacyMargin >= read_at;
    table_ = c.table;
    error_ = c.error;
    return c;
}

PinsFile::Contents PinsFile::load(ZRT_FileStamp *stamp, ZRT_ReadResult *result) {
    Contents c;
    const std::string name = "SEALWIRE_TLS_PINS_FILE='" + path_ + "' ";
    std::string text;
    *result = ZRT_ReadFile(path_.c_str(), kMaxBytes, &text, stamp);
    switch (*result) {
    case ZRT_ReadResult::Read:
        break;
    case ZRT_ReadResult::TooLong:
        c.error = name + "is larger than " + std::to_string(kMaxBytes) + " bytes";
        return c;
    case ZRT_ReadResult::NotRegular:
        c.error = name + "is not a regular file";
        return c;
    case ZRT_ReadResult::Failed:
    case ZRT_ReadResult::Transient:
        c.error = name + "cannot be read (system error " +
                  std::to_string(ZRT_GetSystemLastError()) + ")";
        return c;
    }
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
