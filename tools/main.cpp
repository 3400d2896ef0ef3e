// sealwire: one command for trying exchanges, serving as a peer, and
// checking a peer's bytes, built on the library's exported functions.
#include "cert.h"
#include "commands.h"
#include "common.h"
#include "version.h"

#include <sealwire.h>

#include <CLI/CLI.hpp>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

using namespace tool;

// Thrown by the checks that CLI11 cannot express; handled like its own.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void add_body_options(CLI::App *cmd, BodyInput *in, CLI::Option **data_opt, const char *what) {
    *data_opt = cmd->add_option("--data", in->data.emplace(), std::string(what) + " as text");
    auto *file = cmd->add_option("--file", in->file,
                                 std::string(what) + " from a file ('-' or absent: standard input)");
    (*data_opt)->excludes(file);
}

CLI::Option *add_u32(CLI::App *cmd, const char *name, int64_t *value, const char *help) {
    return cmd->add_option(name, *value, help)->check(CLI::Range(int64_t(0), int64_t(0xFFFFFFFF)));
}

// An empty key would only fail later, deep in the library.
const CLI::Validator kNotEmpty(
    [](std::string &value) { return value.empty() ? std::string("must not be empty") : ""; },
    "", "NOT EMPTY");

CLI::Option *add_key(CLI::App *cmd, std::string *key, const std::string &help) {
    return cmd->add_option("--key", *key, help)->envname("SEALWIRE_KEY")->check(kNotEmpty);
}

// DNS names of a certificate: letters, digits, '-', '.' and a leading '*.'.
const CLI::Validator kDnsName(
    [](std::string &name) {
        const bool wildcard = name.rfind("*.", 0) == 0;
        if (name.empty() || name.size() > 253) return std::string("not a DNS name: ") + name;
        for (size_t i = wildcard ? 2 : 0; i < name.size(); ++i) {
            const char c = name[i];
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.'))
                return std::string("not a DNS name: ") + name;
        }
        return std::string();
    },
    "", "DNS NAME");

// How the head's extra word is made; the same rule for requests and replies.
const char kExtraRule[] =
    "extra: the head does not carry the value as given. It carries 0 when the value is 0, "
    "else the encoded body's length minus the value (32-bit, wrapping; with --aes the length "
    "of the AES output, a multiple of 16). A receiver gets the head's word unchanged: "
    "--extra 4 with a 10-byte plain body arrives as 6.";

// "sealwire send", "sealwire packet gen": the commands that were given.
std::string command_path(const CLI::App &app) {
    std::string path = "sealwire";
    const CLI::App *at = &app;
    for (;;) {
        auto subs = at->get_subcommands();
        if (subs.empty()) return path;
        at = subs.front();
        path += " " + at->get_name();
    }
}

}  // namespace

int main(int argc, char **argv) {
    init_message_channel();

    // Keys and pass phrases may come from the environment instead of the
    // command line, where every user of the machine can read them
    // (SEALWIRE_KEY in add_key).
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

    // send
    SendOptions send;
    int64_t send_cmd = 0, send_extra = 0;
    CLI::Option *send_data = nullptr;
    auto *send_cmd_app = app.add_subcommand(
        "send", "One request/response exchange; the reply body goes to standard output, its "
                "extra and the result code to standard error.");
    send_cmd_app->add_option("--ip", send.ip,
                             "IPv4 address of the server or device, as a dotted literal "
                             "(e.g. 192.0.2.7); host names and IPv6 are not accepted")
        ->required()
        ->check(CLI::ValidIPV4);
    send_cmd_app->add_option("--port", send.port, "its TCP port")->required()->check(CLI::Range(1, 65535));
    auto *send_tls = send_cmd_app->add_flag("--tls", send.tls, "run TLS over the connection");
    send_cmd_app->add_option("--verify", send.verify,
                             "check the TLS server: none (default), chain (its certificate chain "
                             "verifies) or host (and it names --ip)")
        ->check(CLI::IsMember({"none", "chain", "host"}))
        ->needs(send_tls);
    send_cmd_app->add_option("--ca", send.ca_file,
                             "PEM file of the CA certificates to trust instead of the system store")
        ->check(CLI::ExistingFile)
        ->needs(send_tls);
    send_cmd_app->add_option("--pin", send.pins,
                             "sha256//<base64> of the server's public key (as 'serve --tls' "
                             "prints it); repeat for several")
        ->check(kNotEmpty)
        ->needs(send_tls);
    auto *send_key = add_key(send_cmd_app, &send.key,
                             "body key (first 16 bytes used); also decrypts an encrypted reply");
    send_cmd_app->add_flag("--aes", send.aes, "AES-encrypt the request body")->needs(send_key);
    add_u32(send_cmd_app, "--cmd", &send_cmd, "command code of the request (default 0)");
    add_u32(send_cmd_app, "--extra", &send_extra,
            "value the request head's extra is made from (default 0; see below)");
    send_cmd_app->add_option("--timeout", send.timeout_ms, "time-out of each wait in ms (default 3000)")
        ->check(CLI::Range(1, 3600000));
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
    serve_app->add_option("--bind", serve.bind, "IPv4 address to listen on (default 127.0.0.1)")
        ->check(CLI::ValidIPV4);
    serve_app->add_option("--port", serve.port, "TCP port; 0 picks a free one (printed)")
        ->required()
        ->check(CLI::Range(0, 65535));
    auto *serve_tls = serve_app->add_flag("--tls", serve.tls, "accept TLS connections");
    auto *serve_cert = serve_app->add_option("--cert", serve.cert, "PEM certificate (with --tls)")
                           ->check(CLI::ExistingFile)
                           ->needs(serve_tls);
    auto *serve_cert_key =
        serve_app->add_option("--cert-key", serve.cert_key, "PEM private key of the certificate")
            ->check(CLI::ExistingFile)
            ->needs(serve_tls);
    serve_tls->needs(serve_cert)->needs(serve_cert_key);
    add_key(serve_app, &serve.key, "body key for encrypted requests and replies");
    serve_app->add_option("--reply", reply, "'echo' (default) or a file whose bytes are the reply");
    add_u32(serve_app, "--reply-extra", &serve_extra,
            "value every reply head's extra is made from (default 0; see below)");
    serve_app->add_option("--max-requests", serve.max_requests, "stop after N connections")
        ->check(CLI::NonNegativeNumber);
    serve_app->add_option("--duration", serve.duration_s, "stop after S seconds")
        ->check(CLI::NonNegativeNumber);
    serve_app->add_option("--threads", serve.threads,
                          "worker threads for TLS handshakes and packets over 16 KiB (default "
                          "4); waiting connections hold none")
        ->check(CLI::Range(1, 64));
    serve_app->add_option("--timeout", serve.timeout_ms,
                          "limit for one whole exchange in ms, from its connection (default 5000)")
        ->check(CLI::Range(1, 3600000));
    serve_app->add_option("--idle-timeout", serve.idle_timeout_ms,
                          "limit in ms for a connection's first byte, and for a TLS handshake "
                          "(default 1000)")
        ->check(CLI::Range(1, 3600000));
    serve_app->add_option("--max-connections", serve.max_connections,
                          "connections held at once (default 1024); over it the oldest idle one "
                          "is closed")
        ->check(CLI::Range(1, 1000000));
    serve_app->add_option("--max-per-client", serve.max_per_client,
                          "connections held at once from one client address (default 64); over "
                          "it that address's oldest idle one is closed")
        ->check(CLI::Range(1, 1000000));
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
    auto *gen_key = add_key(gen_app, &gen.key, "body key");
    gen_app->add_flag("--aes", gen.aes, "AES-encrypt the body")->needs(gen_key);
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
    auto *keygen_app = app.add_subcommand("keygen", "N random key bytes, as hex.");
    keygen_app->add_option("N", key_length, "number of bytes, 1 to 255")
        ->required()
        ->check(CLI::Range(1, 255));
    auto *demo_app = app.add_subcommand(
        "demo", "Start the reference server on free loopback ports and run a plain, an AES and "
                "a TLS+AES exchange against it.");

    // cert
    CertOptions cert;
    auto *cert_app = app.add_subcommand(
        "cert", "Make the certificate and key that 'serve --tls' needs: self-signed, or with "
                "--ca signed by a CA made alongside (clients trust ca.pem).");
    cert_app->add_flag("--ca", cert.ca,
                       "also make a CA (ca.pem, ca-key.pem) that signs the certificate");
    cert_app->add_option("--days", cert.days, "validity in days from now (default 365)")
        ->check(CLI::Range(1, 36500));
    cert_app->add_option("--cn", cert.cn, "common name of the certificate (default localhost)")
        ->check(kNotEmpty);
    cert_app->add_option("--ip", cert.ips, "IPv4 address the certificate names (repeatable)")
        ->check(CLI::ValidIPV4);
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
            bool known = false;
            for (const CLI::App *sub : app.get_subcommands({}))
                known = known || sub->get_name() == argv[1];
            if (!known) throw UsageError(std::string("unknown command '") + argv[1] + "'");
        }
        app.parse(argc, argv);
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
            } else if (c->get_option("--key")->count() == 0) {
                throw UsageError("--key is required with --cipher " + o->cipher);
            }
        }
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
        for (const std::string &arg : app.remaining(true)) {
            if (arg.size() > 1 && arg[0] == '-')
                message("%s: unknown option '%s'", where.c_str(), arg.c_str());
            else
                message("%s: unexpected argument '%s'", where.c_str(), arg.c_str());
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

    if (quiet) quiet_library_log();
    if (send_cmd_app->parsed()) set_server_check(send);
    ssl_init();
    int rc = kExitUsage;
    if (send_cmd_app->parsed()) rc = run_send(send);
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
    ssl_uninit();
    return rc;
}
