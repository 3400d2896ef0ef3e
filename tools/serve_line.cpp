/*
 * Builds one log line and the quoted values inside it. exchange_line escapes only the client;
 * peer, tls and fields go in as given, so values within fields need quotable or escaped
 * beforehand, and append_field joins them.
 */
#include "serve_line.h"

#include <cstdio>

namespace tool {

void append_field(std::string &fields, const std::string &part) {
    if (part.empty()) return;
    if (!fields.empty()) fields += ' ';
    fields += part;
}

std::string quotable(const std::string &text) {
    std::string out;
    for (char ch : text) {
        if (ch == '"') out += "\\x22";
        else out += ch;
    }
    return out;
}

std::string escaped(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control bytes
        // without the cast. With it UTF-8 goes through unchanged, while a tab becomes \x09.
        const unsigned char byte = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (byte < 0x20 || byte == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            out += hex;
        } else {
            out += ch;
        }
    }
    return out;
}

std::string exchange_line(long number, const std::string &peer, const std::string &tls,
                          const std::string &client, const std::string &fields, double ms) {
    char took[32];
    std::snprintf(took, sizeof took, "%.1f", ms);
    // One buffer for the line: it is built for every exchange.
    std::string line;
    // The 96 is an estimate for the fixed words, number, tls and time; a longer line still grows
    // the string.
    line.reserve(96 + peer.size() + client.size() + fields.size());
    line += "exchange ";
    line += std::to_string(number);
    line += " peer=";
    line += peer;
    line += " tls=";
    line += tls;
    if (!client.empty()) {
        line += " client=\"";
        line += escaped(client);
        line += '"';
    }
    line += ' ';
    line += fields;
    line += " ms=";
    line += took;
    return line;
}

}  // namespace tool
