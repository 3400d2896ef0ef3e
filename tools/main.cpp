// sealwire: one command for trying exchanges, serving as a peer, and
// checking a peer's bytes, built on the library's exported functions.
#include "cert.h"
#include "commands.h"
#include "send_many.h"
#include "common.h"
#include "pin.h"
#include "version.h"

#include <sealwire.h>

#include <CLI/CLI.hpp>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <sstream>
#include <tuple>
#include <vector>

namespace {

using namespace tool;

// Thrown by the checks that CLI11 cannot express; handled like its own.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// --file: standard input ('-') or a file that exists, checked before
// anything runs like every other file option.
const CLI::Validator kInputFile(
    [](std::string &path) {
        if (path == "-") return std::string();
        return CLI::ExistingFile(path);
    },
    "FILE", "INPUT FILE");

void add_body_options(CLI::App *cmd, BodyInput *in, CLI::Option **data_opt, const char *what) {
    *data_opt = cmd->add_option("--data", in->data.emplace(), std::string(what) + " as text");
    auto *file = cmd->add_option("--file", in->file,
                                 std::string(what) + " from a file ('-' or absent: standard input)")
                     ->check(kInputFile);
    (*data_opt)->excludes(file);
}

// A whole number from lo to hi; a refused value is answered with the
// values that are valid (`note` says what a special one means).
CLI::Validator whole_number(int64_t lo, int64_t hi, const std::string &note = "") {
    const std::string range = std::to_string(lo) + " to " + std::to_string(hi);
    return CLI::Validator(
        [lo, hi, range, note](std::string &value) {
            const bool digits = !value.empty() &&
                                std::all_of(value.begin(), value.end(), [](unsigned char c) {
                                    return std::isdigit(c);
                                });
            if (digits && value.size() <= 18) {
                const int64_t n = std::stoll(value);
                if (n >= lo && n <= hi) return std::string();
            }
            return "'" + value + "' is not valid: give a whole number from " + range + note;
        },
        "INT in [" + std::to_string(lo) + " - " + std::to_string(hi) + "]", "");
}

CLI::Option *add_u32(CLI::App *cmd, const char *name, int64_t *value, const char *help) {
    return cmd->add_option(name, *value, help)->check(whole_number(0, 0xFFFFFFFF));
}

// An empty key would only fail later, deep in the library.
const CLI::Validator kNotEmpty(
    [](std::string &value) { return value.empty() ? std::string("must not be empty") : ""; },
    "", "NOT EMPTY");

// The exports take keys as C strings: the hex of a key must be whole bytes
// and none of them zero, which would end the string there.
const CLI::Validator kKeyHex(
    [](std::string &hex) {
        if (hex.empty() || hex.size() % 2 != 0 ||
            !std::all_of(hex.begin(), hex.end(), [](unsigned char c) { return std::isxdigit(c); }))
            return std::string("not a key in hex: give an even number of hex digits, two a byte");
        for (size_t i = 0; i < hex.size(); i += 2)
            if (hex[i] == '0' && hex[i + 1] == '0')
                return "byte " + std::to_string(i / 2 + 1) +
                       " of the key is zero, which the library's key strings cannot hold";
        return std::string();
    },
    "", "HEX");

// --key TEXT, --key-hex HEX or SEALWIRE_KEY for one command.
struct KeyInput {
    CLI::App *command;
    std::string *key;
    CLI::Option *text = nullptr, *hex = nullptr;
    std::string hex_value;
};

std::string from_hex(const std::string &hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// Whether the command got a key, from an option or from SEALWIRE_KEY
// (read here rather than by CLI11, so that it never clashes with --key-hex).
void resolve_key(KeyInput &k) {
    if (k.hex->count() > 0) {
        *k.key = from_hex(k.hex_value);
    } else if (k.text->count() == 0) {
        const char *env = std::getenv("SEALWIRE_KEY");
        if (env && *env) *k.key = env;
    }
}

// openssl enc warns about a key of the wrong length; so does the tool.
void warn_key_length(const std::string &command, const std::string &key, size_t used,
                     const char *cipher) {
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

// The closest of `names` to a mistyped one, when it is close enough to be
// a slip (at most two letters changed, dropped, added or swapped).
std::string closest_name(const std::string &typed, const std::vector<std::string> &names) {
    std::string best;
    size_t best_distance = 3;
    for (const std::string &name : names) {
        const size_t n = typed.size(), m = name.size();
        std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
        for (size_t i = 0; i <= n; ++i) d[i][0] = i;
        for (size_t j = 0; j <= m; ++j) d[0][j] = j;
        for (size_t i = 1; i <= n; ++i)
            for (size_t j = 1; j <= m; ++j) {
                d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                    d[i - 1][j - 1] + (typed[i - 1] == name[j - 1] ? 0 : 1)});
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

std::string did_you_mean(const std::string &typed, const std::vector<std::string> &names) {
    const std::string near = closest_name(typed, names);
    return near.empty() ? "" : ": did you mean '" + near + "'?";
}

std::vector<std::string> subcommand_names(const CLI::App &app) {
    std::vector<std::string> names;
    for (const CLI::App *sub : app.get_subcommands({})) names.push_back(sub->get_name());
    return names;
}

// The long options of a command and of those above it (--quiet falls through).
std::vector<std::string> option_names(const CLI::App &app) {
    std::vector<std::string> names;
    for (const CLI::App *at = &app; at; at = at->get_parent())
        for (const CLI::Option *opt : at->get_options())
            for (const std::string &name : opt->get_lnames()) names.push_back("--" + name);
    return names;
}

// DNS names of a certificate: letters, digits, '-', '.' and a leading '*.'.
// A host name: labels of 1-63 letters, digits and "-" (not at either end)
// joined by "."; "*." in front for a wildcard over at least two labels.
bool host_name(const std::string &name) {
    const bool wildcard = name.rfind("*.", 0) == 0;
    const std::string rest = wildcard ? name.substr(2) : name;
    if (rest.empty() || rest.size() > 253) return false;
    size_t labels = 0;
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
    return !wildcard || labels >= 2;
}

const CLI::Validator kDnsName(
    [](std::string &name) {
        return host_name(name) ? std::string() : std::string("not a DNS name: ") + name;
    },
    "", "DNS NAME");

// An address literal: dotted IPv4 or IPv6; with_scope also takes an IPv6
// one with "%interface" (the library checks that the interface exists).
bool ip_literal(const std::string &text, bool with_scope) {
    unsigned char bytes[16];
    if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) return true;
    const size_t scope = text.find('%');
    if (scope != std::string::npos && (!with_scope || scope + 1 == text.size())) return false;
    return ::inet_pton(AF_INET6, text.substr(0, scope).c_str(), bytes) == 1;
}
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

// How the head's extra word is made; the same rule for requests and replies.
const char kExtraRule[] =
    "extra: the head does not carry the value as given. It carries 0 when the value is 0, "
    "else the encoded body's length minus the value (32-bit, wrapping; with --aes the length "
    "of the AES output, a multiple of 16). A receiver gets the head's word unchanged: "
    "--extra 4 with a 10-byte plain body arrives as 6.";

// The innermost command that was given.
const CLI::App &given_command(const CLI::App &app) {
    const CLI::App *at = &app;
    while (!at->get_subcommands().empty()) at = at->get_subcommands().front();
    return *at;
}

// "sealwire send", "sealwire packet gen": the commands that were given.
std::string command_path(const CLI::App &app) {
    std::string path;
    for (const CLI::App *at = &given_command(app); at; at = at->get_parent())
        path = at->get_parent() ? " " + at->get_name() + path : at->get_name() + path;
    return path;
}

}  // namespace

int main(int argc, char **argv) {
    init_message_channel();

    // Keys and pass phrases may come from the environment instead of the
    // command line, where every user of the machine can read them
    // (SEALWIRE_KEY in resolve_key).
    static const char *const kPassEnv = "SEALWIRE_PASS";
    CLI::App app{"sealwire: secure request/response exchanges, a reference device server, "
                 "and the library's codecs and ciphers from the command line.",
                 "sealwire"};
    app.fallthrough();  // --quiet may follow the subcommand too
    app.require_subcommand(1);
    bool quiet = false;
    app.add_flag("--quiet,-q", quiet,
                 "keep the library's debug log off standard error (the tool's own messages stay)");
    app.set_version_flag("--version", [] { return version_text(); },
                         "versions of the command, the library and OpenSSL");

    // --key TEXT or --key-hex HEX, on every command that takes a key.
    std::deque<KeyInput> keys;
    auto add_key = [&keys](CLI::App *cmd, std::string *key, const std::string &help) {
        KeyInput &k = keys.emplace_back(KeyInput{cmd, key, nullptr, nullptr, {}});
        k.text = cmd->add_option("--key", *key, help + " (or SEALWIRE_KEY)")->check(kNotEmpty);
        k.hex = cmd->add_option("--key-hex", k.hex_value,
                                "the key as hex digits, two a byte, as openssl enc -K takes it "
                                "(a key from keygen)")
                    ->check(kKeyHex)
                    ->excludes(k.text);
    };

    // send
    SendOptions send;
    int64_t send_cmd = 0, send_extra = 0;
    CLI::Option *send_data = nullptr;
    auto *send_cmd_app = app.add_subcommand(
        "send", "One request/response exchange; the reply body goes to standard output, its "
                "extra and the result code to standard error.");
    // --device and --devices send the same request to several devices at once.
    std::vector<std::string> send_devices;
    std::string devices_file;
    int parallel = 64;
    auto *send_ip = send_cmd_app->add_option("--ip", send.ip,
                             "address of the server or device: a dotted IPv4 literal "
                             "(192.0.2.7) or an IPv6 one (2001:db8::7, fe80::1%eth0 with a "
                             "scope); host names are not accepted")
        ->check(kPeerAddress);
    auto *send_port = send_cmd_app->add_option("--port", send.port, "its TCP port")
        ->check(whole_number(1, 65535));
    send_cmd_app->add_option("--device", send_devices,
                             "another device, ADDRESS:PORT ([ADDRESS]:PORT for IPv6); repeat for "
                             "several: the same request goes to each at once");
    send_cmd_app->add_option("--devices", devices_file,
                             "file of devices to send the same request to, one ADDRESS:PORT a "
                             "line ('#' comments)")
        ->check(kNotEmpty);
    send_cmd_app->add_option("--parallel", parallel,
                             "with several devices: at most N exchanges at once, on one thread "
                             "(default 64)")
        ->check(whole_number(1, 100000));
    auto *send_tls = send_cmd_app->add_flag("--tls", send.tls, "run TLS over the connection");
    send_cmd_app->add_option("--verify", send.verify,
                             "check the TLS server: none (checks nothing, on purpose), chain (its "
                             "certificate chain verifies) or host (and it names --ip); default "
                             "chain with --ca, else none")
        ->check(CLI::IsMember({"none", "chain", "host"}))
        ->needs(send_tls);
    send_cmd_app->add_option("--ca", send.ca_file,
                             "PEM file of the CA certificates to trust instead of the system "
                             "store; without --verify it means --verify chain")
        ->check(CLI::ExistingFile)
        ->needs(send_tls);
    send_cmd_app->add_option("--pin", send.pins,
                             "sha256//<base64> of the server's public key (as 'serve --tls' and "
                             "'sealwire pin' print it); repeat for several; without --verify "
                             "the pin alone is checked")
        ->check(kPinText)
        ->needs(send_tls);
    auto *send_client_cert =
        send_cmd_app
            ->add_option("--client-cert", send.client_cert,
                         "PEM certificate to present to a device that asks for one: the "
                         "host's own, then any intermediates")
            ->check(CLI::ExistingFile)
            ->needs(send_tls);
    auto *send_client_key =
        send_cmd_app->add_option("--client-key", send.client_key,
                                 "the unencrypted PEM private key of --client-cert")
            ->check(CLI::ExistingFile)
            ->needs(send_tls);
    send_client_cert->needs(send_client_key);
    send_client_key->needs(send_client_cert);
    add_key(send_cmd_app, &send.key,
            "body key (first 16 bytes used); also decrypts an encrypted reply");
    send_cmd_app->add_flag("--aes", send.aes, "AES-encrypt the request body (needs a key)");
    add_u32(send_cmd_app, "--cmd", &send_cmd, "command code of the request (default 0)");
    add_u32(send_cmd_app, "--extra", &send_extra,
            "value the request head's extra is made from (default 0; see below)");
    send_cmd_app->add_option("--timeout", send.timeout_ms, "time-out of each wait in ms (default 3000)")
        ->check(whole_number(1, 3600000));
    add_body_options(send_cmd_app, &send.body, &send_data, "request body");
    send_cmd_app->add_flag("--hex", send.hex, "print the reply body as hex");
    send_cmd_app->footer(std::string(kExtraRule) +
                         " The reply extra printed is the reply head's word as it came.");

    // serve
    ServeOptions serve;
    int64_t serve_extra = 0;
    std::string reply = "echo", port_file;
    auto *serve_app = app.add_subcommand(
        "serve", "Reference device server: reads one packet per connection, answers with one "
                 "packet (encrypted when the request was) and closes.");
    serve_app->add_option("--bind", serve.bind,
                          "IPv4 or IPv6 address to listen on (default 127.0.0.1; :: for every "
                          "address, IPv4 ones too)")
        ->check(CLI::Validator(
            [](std::string &v) {
                return is_ip_literal(v) ? std::string() : "not an IPv4 or IPv6 address: " + v;
            },
            "ADDRESS"));
    serve_app->add_option("--port", serve.port, "TCP port; 0 picks a free one (printed)")
        ->required()
        ->check(whole_number(0, 65535, " (0: a free one)"));
    auto *serve_tls = serve_app->add_flag("--tls", serve.tls, "accept TLS connections");
    auto *serve_cert = serve_app->add_option("--cert", serve.cert, "PEM certificate (with --tls)")
                           ->check(CLI::ExistingFile)
                           ->needs(serve_tls);
    auto *serve_cert_key =
        serve_app->add_option("--cert-key", serve.cert_key, "PEM private key of the certificate")
            ->check(CLI::ExistingFile)
            ->needs(serve_tls);
    serve_tls->needs(serve_cert)->needs(serve_cert_key);
    serve_app
        ->add_option("--client-ca", serve.client_ca,
                     "with --tls, ask every client for a certificate and refuse one without a "
                     "certificate that verifies against this PEM CA file; the log line names "
                     "its subject (client=...)")
        ->check(CLI::ExistingFile)
        ->needs(serve_tls);
    add_key(serve_app, &serve.key, "body key for encrypted requests and replies");
    serve_app->add_option("--reply", reply, "'echo' (default) or a file whose bytes are the reply");
    add_u32(serve_app, "--reply-extra", &serve_extra,
            "value every reply head's extra is made from (default 0; see below)");
    serve_app->add_option("--max-requests", serve.max_requests, "stop after N connections")
        ->check(CLI::NonNegativeNumber);
    serve_app->add_option("--duration", serve.duration_s, "stop after S seconds")
        ->check(CLI::NonNegativeNumber);
    serve_app->add_option("--loops", serve.loops,
                          "event loops that accept and serve connections (default: one per "
                          "online CPU, at most 64); the limits hold for all of them together")
        ->check(CLI::Range(1, 64));
    serve_app->add_option("--threads", serve.threads,
                          "worker threads that decode packets over 16 KiB (default 4); waiting "
                          "connections and TLS handshakes hold none")
        ->check(whole_number(1, 64));
    serve_app->add_option("--timeout", serve.timeout_ms,
                          "limit for one whole exchange in ms, from its connection (default 5000)")
        ->check(whole_number(1, 3600000));
    serve_app->add_option("--idle-timeout", serve.idle_timeout_ms,
                          "limit in ms for a connection's first byte, and for a TLS handshake "
                          "(default 1000)")
        ->check(whole_number(1, 3600000));
    serve_app->add_option("--max-connections", serve.max_connections,
                          "connections held at once (default 1024); over it the oldest idle one "
                          "is closed")
        ->check(whole_number(1, 1000000));
    serve_app->add_option("--max-per-client", serve.max_per_client,
                          "connections held at once from one client address (default 64); over "
                          "it that address's oldest idle one is closed")
        ->check(whole_number(1, 1000000));
    serve_app->add_option("--port-file", port_file, "write the listening port to this file");
    serve_app->footer(std::string(kExtraRule) + " The same rule makes the reply's extra from "
                                                "--reply-extra.");

    // packet gen | parse
    PacketOptions gen, parse;
    int64_t gen_cmd = 0, gen_extra = 0;
    CLI::Option *gen_data = nullptr, *parse_data = nullptr;
    auto *packet_app = app.add_subcommand("packet", "Build or take apart one packet.");
    packet_app->require_subcommand(1);
    auto *gen_app = packet_app->add_subcommand(
        "gen", "Packet for a body (standard input, --file or --data) to standard output.");
    add_u32(gen_app, "--cmd", &gen_cmd, "command code (default 0)");
    add_u32(gen_app, "--extra", &gen_extra, "value the head's extra is made from (default 0; see below)");
    add_key(gen_app, &gen.key, "body key");
    gen_app->add_flag("--aes", gen.aes, "AES-encrypt the body (needs a key)");
    add_body_options(gen_app, &gen.input, &gen_data, "body");
    gen_app->add_flag("--hex", gen.hex, "print the packet as hex");
    gen_app->footer(kExtraRule);
    auto *parse_app = packet_app->add_subcommand(
        "parse", "Decoded body of a packet to standard output; cmd and extra to standard error.");
    add_key(parse_app, &parse.key, "body key, for an encrypted body");
    add_body_options(parse_app, &parse.input, &parse_data, "packet");
    parse_app->add_flag("--hex", parse.hex, "print the body as hex");
    parse_app->footer("The extra printed is the head's word as it came: " + std::string(kExtraRule));

    // enc | dec
    CipherOptions enc, dec;
    dec.decrypt = true;
    CLI::Option *enc_data = nullptr, *dec_data = nullptr;
    auto add_cipher = [&](const char *name, const char *help, CipherOptions *o,
                          CLI::Option **data_opt) {
        auto *c = app.add_subcommand(name, help);
        c->add_option("--cipher", o->cipher, "aes (AES-128-CBC), des (DES-CBC) or rsa")
            ->required()
            ->check(CLI::IsMember({"aes", "des", "rsa"}));
        add_key(c, &o->key, "key string (aes, des)");
        c->add_option("--pem", o->pem, "PEM key file (rsa)")->check(CLI::ExistingFile);
        c->add_option("--type", o->type, "1: public key, 2: private key (rsa)")
            ->check(CLI::IsMember({1, 2}));
        c->add_option("--pass", o->pass.emplace(), "pass phrase of the PEM key (rsa)")
            ->envname(kPassEnv);
        add_body_options(c, &o->input, data_opt, "input");
        return c;
    };
    auto *enc_app = add_cipher("enc", "Encrypt standard input (or --file/--data) to standard output.",
                               &enc, &enc_data);
    auto *dec_app = add_cipher("dec", "Decrypt standard input (or --file/--data) to standard output.",
                               &dec, &dec_data);

    // b64, md5, keygen, demo
    B64Options b64;
    CLI::Option *b64_data = nullptr;
    auto *b64_app = app.add_subcommand("b64", "Base64 of standard input (or --file/--data).");
    b64_app->add_flag("--decode,-d", b64.decode, "decode instead of encode");
    b64_app->add_flag("--lines", b64.lines, "lines of 64 characters (both directions)");
    add_body_options(b64_app, &b64.input, &b64_data, "input");
    BodyInput md5;
    CLI::Option *md5_data = nullptr;
    auto *md5_app = app.add_subcommand("md5", "MD5 of standard input (or --file/--data) as hex.");
    add_body_options(md5_app, &md5, &md5_data, "input");
    int key_length = 0;
    auto *keygen_app = app.add_subcommand(
        "keygen", "N random key bytes, none of them zero, as hex for --key-hex.");
    keygen_app->footer("Give the key as --key-hex $(sealwire keygen 16): --key would take its 32 "
                       "hex digits as characters and use 16 of them, 64 bits of key. No byte is "
                       "zero, since the library takes keys as strings.");
    keygen_app->add_option("N", key_length, "number of bytes, 1 to 255 (16 for AES, 8 for DES)")
        ->required()
        ->check(whole_number(1, 255));
    auto *demo_app = app.add_subcommand(
        "demo", "Start the reference server on free loopback ports and run a plain, an AES and "
                "a TLS+AES exchange against it.");

    // pin
    PinOptions pin;
    auto *pin_app = app.add_subcommand(
        "pin", "The pins-file line of a TLS device (IP:PORT sha256//...; [IPv6]:PORT), its "
               "certificate's subject and expiry on standard error; or the pin of a certificate "
               "file.");
    auto *pin_ip = pin_app->add_option("--ip", pin.ip, "IPv4 or IPv6 address of the device")
                       ->check(kPeerAddress);
    auto *pin_port = pin_app->add_option("--port", pin.port, "its TCP port")
                         ->check(whole_number(1, 65535));
    pin_app->add_option("--cert", pin.cert, "a PEM certificate file instead")
                         ->check(CLI::ExistingFile)
                         ->excludes(pin_ip)
                         ->excludes(pin_port);
    pin_ip->needs(pin_port);
    pin_port->needs(pin_ip);
    pin_app->add_option("--timeout", pin.timeout_ms,
                        "time-out of the connect and of each handshake step in ms (default 3000)")
        ->check(whole_number(1, 3600000));
    pin_app->footer("The device's certificate is not checked: the line says what answers at "
                    "the address now. Compare the pin with the device's own before you add the "
                    "line to SEALWIRE_TLS_PINS_FILE.");

    // cert
    CertOptions cert;
    auto *cert_app = app.add_subcommand(
        "cert", "Make the certificate and key that 'serve --tls' needs: self-signed, or with "
                "--ca signed by a CA made alongside (clients trust ca.pem).");
    cert_app->add_flag("--ca", cert.ca,
                       "also make a CA (ca.pem, ca-key.pem) that signs the certificate");
    cert_app->add_option("--days", cert.days, "validity in days from now (default 365)")
        ->check(whole_number(1, 36500));
    cert_app->add_option("--cn", cert.cn, "common name of the certificate (default localhost)")
        ->check(kNotEmpty);
    cert_app->add_option("--ip", cert.ips,
                         "IPv4 or IPv6 address the certificate names (repeatable)")
        ->check(kCertAddress);
    cert_app->add_option("--dns", cert.dns, "DNS name the certificate names (repeatable)")
        ->check(kDnsName);
    cert_app->add_option("--out", cert.out, "folder of the files (default: the current one)")
        ->check(kNotEmpty);
    cert_app->footer("Files: cert.pem and key.pem (for serve --cert and --cert-key), with --ca "
                     "also ca.pem and ca-key.pem; existing files are never replaced. Keys are "
                     "RSA 2048; private keys are written unencrypted, readable by the owner "
                     "only. Without --ip and --dns the certificate names IP 127.0.0.1 and DNS "
                     "localhost.");

    try {
        // CLI11 would only say that a command is missing.
        if (argc > 1 && argv[1][0] != '-') {
            const std::vector<std::string> names = subcommand_names(app);
            if (std::find(names.begin(), names.end(), argv[1]) == names.end())
                throw UsageError(std::string("unknown command '") + argv[1] + "'" +
                                 did_you_mean(argv[1], names));
        }
        app.parse(argc, argv);
        for (KeyInput &k : keys)
            if (k.command->parsed()) resolve_key(k);
        for (auto [c, aes, key] : {std::tuple{send_cmd_app, send.aes, &send.key},
                                   {gen_app, gen.aes, &gen.key}})
            if (c->parsed() && aes && key->empty())
                throw UsageError("--aes needs a key: --key, --key-hex or SEALWIRE_KEY");
        // Options given without --data are read from a file or standard input.
        for (auto [opt, in] : {std::pair{send_data, &send.body}, {gen_data, &gen.input},
                               {parse_data, &parse.input}, {enc_data, &enc.input},
                               {dec_data, &dec.input}, {b64_data, &b64.input},
                               {md5_data, &md5}})
            if (opt && opt->count() == 0) in->data.reset();
        if (enc_app->get_option("--pass")->count() == 0) enc.pass.reset();
        if (dec_app->get_option("--pass")->count() == 0) dec.pass.reset();
        for (auto [c, o] : {std::pair{enc_app, &enc}, {dec_app, &dec}}) {
            if (!c->parsed()) continue;
            if (o->cipher == "rsa") {
                if (o->pem.empty()) throw UsageError("--pem is required with --cipher rsa");
                if (o->type == 0) throw UsageError("--type is required with --cipher rsa");
            } else if (o->key.empty()) {
                throw UsageError("--key or --key-hex is required with --cipher " + o->cipher);
            }
        }
        if (send_cmd_app->parsed() && send_devices.empty() && devices_file.empty()) {
            if (send_ip->count() == 0) throw UsageError("send: --ip is required");
            if (send_port->count() == 0) throw UsageError("send: --port is required");
        }
        if (send_cmd_app->parsed() && send_ip->count() != send_port->count())
            throw UsageError("send: --ip and --port go together");
        if (pin_app->parsed() && pin.ip.empty() && pin.cert.empty())
            throw UsageError("pin needs --ip and --port (a device) or --cert (a file)");
        if (serve_app->parsed() && reply != "echo") {
            std::string error;
            if (!read_input(reply, &serve.reply_body, &error))
                throw UsageError("--reply: " + error);
            if (serve.reply_body.empty()) throw UsageError("--reply: " + reply + " is empty");
            serve.echo = false;
        }
    } catch (const CLI::CallForVersion &) {
        std::cout << version_text();
        return kExitOk;
    } catch (const CLI::CallForHelp &) {
        std::cout << app.help();
        return kExitOk;
    } catch (const CLI::CallForAllHelp &) {
        std::cout << app.help("", CLI::AppFormatMode::All);
        return kExitOk;
    } catch (const CLI::ParseError &e) {
        // CLI11 names a missing required option before an unknown one.
        const std::string where = command_path(app);
        const CLI::App &command = given_command(app);
        for (const std::string &arg : app.remaining(true)) {
            if (arg.size() > 1 && arg[0] == '-')
                message("%s: unknown option '%s'%s", where.c_str(), arg.c_str(),
                        did_you_mean(arg.substr(0, arg.find('=')), option_names(command)).c_str());
            else
                message("%s: unexpected argument '%s'%s", where.c_str(), arg.c_str(),
                        did_you_mean(arg, subcommand_names(command)).c_str());
            message("Run '%s --help' for the options.", where.c_str());
            return kExitUsage;
        }
        if (packet_app->parsed() && packet_app->get_subcommands().empty()) {
            message("sealwire packet: a subcommand is required: gen (a packet for a body) or "
                    "parse (the body of a packet)");
            message("Run 'sealwire packet gen --help' or 'sealwire packet parse --help'.");
            return kExitUsage;
        }
        message("%s: %s", where.c_str(), e.what());
        message("Run 'sealwire --help' or 'sealwire <command> --help' for the options.");
        return kExitUsage;
    } catch (const UsageError &e) {
        message("sealwire: %s", e.what());
        return kExitUsage;
    }
    send.cmd = static_cast<uint32_t>(send_cmd);
    send.extra = static_cast<uint32_t>(send_extra);
    gen.cmd = static_cast<uint32_t>(gen_cmd);
    gen.extra = static_cast<uint32_t>(gen_extra);
    serve.reply_extra = static_cast<uint32_t>(serve_extra);

    // Warnings are the tool's own lines: --quiet leaves them.
    for (const KeyInput &k : keys) {
        if (!k.command->parsed()) continue;
        const CipherOptions *cipher = k.command == enc_app ? &enc : k.command == dec_app ? &dec : nullptr;
        if (cipher && cipher->cipher == "rsa") continue;
        const bool des = cipher && cipher->cipher == "des";
        warn_key_length(command_path(app).substr(9), *k.key, des ? 8 : 16, des ? "DES" : "AES-128");
    }
    if (quiet) quiet_library_log();
    if (send_cmd_app->parsed()) set_server_check(send);
    ssl_init();
    int rc = kExitUsage;
    if (send_cmd_app->parsed() && (!send_devices.empty() || !devices_file.empty())) {
        std::vector<std::string> devices;
        std::string error;
        if (!read_devices(send, send_ip->count() != 0, send_devices, devices_file, &devices, &error)) {
            message("sealwire send: %s", error.c_str());
            rc = kExitUsage;
        } else {
            rc = run_send_many(send, devices, parallel);
        }
    } else if (send_cmd_app->parsed()) rc = run_send(send);
    else if (serve_app->parsed()) rc = run_serve(serve, port_file);
    else if (gen_app->parsed()) rc = run_packet_gen(gen);
    else if (parse_app->parsed()) rc = run_packet_parse(parse);
    else if (enc_app->parsed()) rc = run_cipher(enc);
    else if (dec_app->parsed()) rc = run_cipher(dec);
    else if (b64_app->parsed()) rc = run_b64(b64);
    else if (md5_app->parsed()) rc = run_md5(md5);
    else if (keygen_app->parsed()) rc = run_keygen(key_length);
    else if (demo_app->parsed()) rc = run_demo();
    else if (cert_app->parsed()) rc = run_cert(cert);
    else if (pin_app->parsed()) rc = run_pin(pin);
    ssl_uninit();
    return rc;
}
