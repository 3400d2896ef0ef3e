/*
 * Checks option values while CLI11 parses, and gathers what the commands need afterwards: a key, a
 * body source, the command's path and suggestions for typos. The validators return an empty string
 * to accept a value and the error text to refuse it, as CLI11 expects. Key and body options work
 * in two steps, since registration binds fields that parsing fills: resolve() and
 * drop_unset_data() must run after parsing and before the fields are used. Names come from walking
 * the CLI11 app tree, down to the command given or up through its parents.
 */
#include "cli.h"

#include "common.h"
#include "pin.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace tool {

const CLI::Validator kInputFile(
    [](std::string &path) {
        // '-' has to be let through first: ExistingFile would look for a file of that name.
        if (path == "-") return std::string();
        return CLI::ExistingFile(path);
    },
    "FILE", "INPUT FILE");

// CLI11 needs an existing string to bind to, so the optional is filled here, before parsing. Until
// drop_unset_data() runs, a filled optional does not mean that --data was given; the option handed
// back through data_opt tells.
void add_body_options(CLI::App *cmd, BodyInput *in, CLI::Option **data_opt, const char *what) {
    *data_opt = cmd->add_option("--data", in->data.emplace(), std::string(what) + " as text");
    auto *file = cmd->add_option("--file", in->file,
                                 std::string(what) + " from a file ('-' or absent: standard input)")
                     ->check(kInputFile);
    (*data_opt)->excludes(file);
}

void drop_unset_data(const CLI::Option *data_opt, BodyInput *in) {
    // The count tells an empty --data, which stays as an empty body, from no --data at all. The
    // reset destroys the string CLI11 is bound to, so no parsing may follow.
    if (data_opt && data_opt->count() == 0) in->data.reset();
}

CLI::Validator whole_number(int64_t lo, int64_t hi, const std::string &note) {
    const std::string range = std::to_string(lo) + " to " + std::to_string(hi);
    return CLI::Validator(
        [lo, hi, range, note](std::string &value) {
            // A sign, a blank, a fraction or an empty value fails here, before std::stoll could
            // throw or stop halfway.
            const bool digits = !value.empty() &&
                                std::all_of(value.begin(), value.end(), [](unsigned char c) {
                                    return std::isdigit(c);
                                });
            // Eighteen digits reach at most 999999999999999999, which fits int64_t, so std::stoll
            // cannot overflow. Longer text gets the same error as a value out of range, even when
            // it is long through leading zeros.
            if (digits && value.size() <= 18) {
                const int64_t n = std::stoll(value);
                if (n >= lo && n <= hi) return std::string();
            }
            return "'" + value + "' is not valid: give a whole number from " + range + note;
        },
        "INT in [" + std::to_string(lo) + " - " + std::to_string(hi) + "]", "");
}

// The target has 64 bits although the value is a 32-bit word: 0 to 4294967295 is checked here, and
// the commands narrow it in check() without loss.
CLI::Option *add_u32(CLI::App *cmd, const char *name, int64_t *value, const char *help) {
    return cmd->add_option(name, *value, help)->check(whole_number(0, 0xFFFFFFFF));
}

const CLI::Validator kNotEmpty(
    [](std::string &value) { return value.empty() ? std::string("must not be empty") : ""; },
    "", "NOT EMPTY");

const CLI::Validator kKeyHex(
    [](std::string &hex) {
        if (hex.empty() || hex.size() % 2 != 0 ||
            !std::all_of(hex.begin(), hex.end(), [](unsigned char c) { return std::isxdigit(c); }))
            return std::string("not a key in hex: give an even number of hex digits, two a byte");
        // Steps of two look at whole bytes: 0a00 is refused for byte 2, while a00b passes, as its
        // two zeros belong to different bytes.
        for (size_t i = 0; i < hex.size(); i += 2)
            if (hex[i] == '0' && hex[i + 1] == '0')
                return "byte " + std::to_string(i / 2 + 1) +
                       " of the key is zero, which the library's key strings cannot hold";
        return std::string();
    },
    "", "HEX");

namespace {

// Expects text that passed kKeyHex: std::stoi throws on a pair without hex digits, and an odd last
// digit would be dropped. 4b65 gives the two bytes 0x4b and 0x65.
std::string from_hex(const std::string &hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// DNS names of a certificate: labels of 1-63 letters, digits and "-" (not
// at either end) joined by "."; "*." in front for a wildcard over at least
// two labels.
bool host_name(const std::string &name) {
    const bool wildcard = name.rfind("*.", 0) == 0;
    const std::string rest = wildcard ? name.substr(2) : name;
    if (rest.empty() || rest.size() > 253) return false;
    size_t labels = 0;
    // The bound includes rest.size() so that a dot at the end yields one more, empty label and is
    // refused: for "a." the second round starts at 2, which equals the size.
    for (size_t at = 0; at <= rest.size(); ++labels) {
        size_t end = rest.find('.', at);
        if (end == std::string::npos) end = rest.size();
        const std::string label = rest.substr(at, end - at);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
        at = end + 1;
    }
    // "*.example.com" counts two labels and passes, "*.com" counts one and fails; the asterisk is
    // not counted.
    return !wildcard || labels >= 2;
}

// An address literal: dotted IPv4 or IPv6; with_scope also takes an IPv6
// one with "%interface" (the library checks that the interface exists).
bool ip_literal(const std::string &text, bool with_scope) {
    unsigned char bytes[16];
    if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) return true;
    // inet_pton takes no scope, so the text is cut at '%' before the IPv6 call; without a '%'
    // substr keeps all of it. "fe80::1%" is refused for its empty scope.
    const size_t scope = text.find('%');
    if (scope != std::string::npos && (!with_scope || scope + 1 == text.size())) return false;
    return ::inet_pton(AF_INET6, text.substr(0, scope).c_str(), bytes) == 1;
}

// The closest of `names` to a mistyped one, when it is close enough to be
// a slip (at most two letters changed, dropped, added or swapped).
std::string closest_name(const std::string &typed, const std::vector<std::string> &names) {
    std::string best;
    // Starting at 3 lets distances up to 2 through. The strict comparison below keeps the earlier
    // of two equally close names.
    size_t best_distance = 3;
    for (const std::string &name : names) {
        const size_t n = typed.size(), m = name.size();
        // d[i][j] is the number of changes between the first i letters typed and the first j
        // letters of the name.
        std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
        for (size_t i = 0; i <= n; ++i) d[i][0] = i;
        for (size_t j = 0; j <= m; ++j) d[0][j] = j;
        for (size_t i = 1; i <= n; ++i)
            for (size_t j = 1; j <= m; ++j) {
                d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                    d[i - 1][j - 1] + (typed[i - 1] == name[j - 1] ? 0 : 1)});
                // Swapped neighbours cost one change instead of two: "sevre" is at distance 1 from
                // "serve".
                if (i > 1 && j > 1 && typed[i - 1] == name[j - 2] && typed[i - 2] == name[j - 1])
                    d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        // Two changes in a word of three letters leave too little of it.
        if (d[n][m] < best_distance && d[n][m] < std::max(n, m)) {
            best_distance = d[n][m];
            best = name;
        }
    }
    return best;
}

}  // namespace

// CLI11 keeps references to *key and hex_value_, so both must stay in place until parsing is over.
// excludes() works in both directions: --key and --key-hex together are an error.
void KeyInput::add(CLI::App *cmd, std::string *key, const std::string &help) {
    key_ = key;
    text_ = cmd->add_option("--key", *key, help + " (or SEALWIRE_KEY)")->check(kNotEmpty);
    hex_ = cmd->add_option("--key-hex", hex_value_,
                           "the key as hex digits, two a byte, as openssl enc -K takes it "
                           "(a key from keygen)")
               ->check(kKeyHex)
               ->excludes(text_);
}

void KeyInput::resolve() {
    // An option wins over the environment. An unset or empty SEALWIRE_KEY leaves *key_ as it was,
    // so callers that need a key test it afterwards.
    if (hex_->count() > 0) {
        *key_ = from_hex(hex_value_);
    } else if (text_->count() == 0) {
        const char *env = std::getenv("SEALWIRE_KEY");
        if (env && *env) *key_ = env;
    }
}

void warn_key_length(const std::string &command, const std::string &key, size_t used,
                     const char *cipher) {
    // With 16 bytes used, a 10-byte key is reported as 6 missing and a 20-byte key as 4 ignored.
    if (key.empty() || key.size() == used) return;
    if (key.size() < used)
        message("sealwire %s: warning: the key is %zu bytes; %s uses %zu, the missing %zu are "
                "zero-filled (--key-hex gives all %zu bytes)",
                command.c_str(), key.size(), cipher, used, used - key.size(), used);
    else
        message("sealwire %s: warning: the key is %zu bytes; %s uses the first %zu, the other "
                "%zu are ignored",
                command.c_str(), key.size(), cipher, used, key.size() - used);
}

const CLI::Validator kDnsName(
    [](std::string &name) {
        return host_name(name) ? std::string() : std::string("not a DNS name: ") + name;
    },
    "", "DNS NAME");

const CLI::Validator kPeerAddress(
    [](std::string &ip) {
        return ip_literal(ip, true) ? std::string() : "not an IPv4 or IPv6 literal: " + ip;
    },
    "IP", "IP");

// What the library would refuse only after ssl_init, refused before
// anything is sent.
const CLI::Validator kPinText(
    [](std::string &pin) {
        return is_pin_text(pin) ? std::string()
                                : "not sha256// and the base64 of 32 bytes (44 characters): " + pin;
    },
    "PIN", "PIN");

const CLI::Validator kCertAddress(
    [](std::string &ip) {
        return ip_literal(ip, false) ? std::string() : "not an IPv4 or IPv6 literal: " + ip;
    },
    "IP", "IP");

const char kExtraRule[] =
    "extra: the head does not carry the value as given. It carries 0 when the value is 0, "
    "else the encoded body's length minus the value (32-bit, wrapping; with --aes the length "
    "of the AES output, a multiple of 16). A receiver gets the head's word unchanged: "
    "--extra 4 with a 10-byte plain body arrives as 6.";

std::string did_you_mean(const std::string &typed, const std::vector<std::string> &names) {
    const std::string near = closest_name(typed, names);
    return near.empty() ? "" : ": did you mean '" + near + "'?";
}

std::vector<std::string> subcommand_names(const CLI::App &app) {
    std::vector<std::string> names;
    // The empty filter matters: get_subcommands({}) lists the subcommands that exist,
    // get_subcommands() without it those that were parsed.
    for (const CLI::App *sub : app.get_subcommands({})) names.push_back(sub->get_name());
    return names;
}

std::vector<std::string> option_names(const CLI::App &app) {
    std::vector<std::string> names;
    for (const CLI::App *at = &app; at; at = at->get_parent())
        for (const CLI::Option *opt : at->get_options())
            for (const std::string &name : opt->get_lnames()) names.push_back("--" + name);
    return names;
}

const CLI::App &given_command(const CLI::App &app) {
    const CLI::App *at = &app;
    while (!at->get_subcommands().empty()) at = at->get_subcommands().front();
    return *at;
}

std::string command_path(const CLI::App &app) {
    std::string path;
    // Built from the inside out: " gen", then " packet gen", then the root's name in front.
    // Starting from a subcommand gives the full path too, since the parents are followed up to the
    // root.
    for (const CLI::App *at = &given_command(app); at; at = at->get_parent())
        path = at->get_parent() ? " " + at->get_name() + path : at->get_name() + path;
    return path;
}

}  // namespace tool
