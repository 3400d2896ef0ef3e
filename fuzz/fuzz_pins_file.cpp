// The pins file's parser on arbitrary text. A file either parses, with one
// entry per line that holds one, or fails naming a line that exists; every
// address it takes reads back the same from its full written-out form.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "transport/pins_file.h"

namespace {

// Every group, no "::": another spelling of the same address.
std::string written_out(const sw::IpLiteral &ip) {
    char text[64];
    const unsigned char *b = ip.bytes;
    if (!ip.v6) {
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        return text;
    }
    std::string out;
    for (int g = 0; g < 8; ++g) {
        std::snprintf(text, sizeof text, g ? ":%x" : "%x", (b[2 * g] << 8) | b[2 * g + 1]);
        out += text;
    }
    if (!ip.scope_name.empty()) return out + "%" + ip.scope_name;
    return ip.scope == 0 ? out : out + "%" + std::to_string(ip.scope);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) return 0;
    const std::string text(reinterpret_cast<const char *>(data), size);
    size_t lines = 0, holding = 0;
    // A byte order mark before the first line is no part of it.
    for (size_t at = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0; at <= text.size(); ++lines) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string raw = text.substr(at, end - at);
        const std::string line = raw.substr(0, raw.find('#'));
        if (line.find_first_not_of(" \t\r") != std::string::npos) ++holding;
        // The first word as an address on its own.
        const size_t word = line.find_first_not_of(" \t\r");
        if (word != std::string::npos) {
            const std::string first = line.substr(word, line.find_first_of(" \t\r", word) - word);
            sw::IpLiteral ip, again;
            if (sw::parse_ip_literal(first, &ip)) {
                FUZZ_CHECK(sw::parse_ip_literal(written_out(ip), &again));
                FUZZ_CHECK(again.v6 == ip.v6 && std::memcmp(again.bytes, ip.bytes, 16) == 0 &&
                           again.scope == ip.scope && again.scope_name == ip.scope_name);
            }
        }
        at = end + 1;
    }
    sw::PinsTable table;
    std::string error;
    if (table.parse(text, &error)) {
        FUZZ_CHECK(error.empty());
        FUZZ_CHECK(table.size() == holding);
    } else {
        unsigned long number = 0;
        FUZZ_CHECK(std::sscanf(error.c_str(), "line %lu: ", &number) == 1);
        FUZZ_CHECK(number >= 1 && number <= lines);
    }
    return 0;
}
