// sealwire: one command for trying exchanges, serving as a peer, and
// checking a peer's bytes, built on the library's exported functions.
#include "commands.h"
#include "common.h"

#include <sealwire.h>

#include <CLI/CLI.hpp>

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

}  // namespace

int main(int argc, char **argv) {
    init_message_channel();

    // Keys and pass phrases may come from the environment instead of the
    // command line, where every user of the machine can read them.
    static const char *const kKeyEnv = "SEALWIRE_KEY";
    static const char *const kPassEnv = "SEALWIRE_PASS";
    CLI::App app{"sealwire: secure request/response exchanges, a reference device server, "
                 "and the library's codecs and ciphers from the command line.",
                 "sealwire"};
    app.fallthrough();  // --quiet may follow the subcommand too
    app.require_subcommand(1);
    bool quiet = false;
    app.add_flag("--quiet,-q", quiet,
                 "keep the library's debug log off standard error (the tool's own messages stay)");

    // send
    SendOptions send;
    int64_t send_cmd = 0, send_extra = 0;
    CLI::Option *send_data = nullptr;
    auto *send_cmd_app = app.add_subcommand(
        "send", "One request/response exchange; the reply body goes to standard output, its "
                "extra and the result code to standard error.");
    send_cmd_app->add_option("--ip", send.ip, "IPv4 address of the server or device")
        ->required()
        ->check(CLI::ValidIPV4);
    send_cmd_app->add_option("--port", send.port, "its TCP port")->required()->check(CLI::Range(1, 65535));
    send_cmd_app->add_flag("--tls", send.tls, "run TLS over the connection");
    auto *send_key = send_cmd_app->add_option(
        "--key", send.key, "body key (first 16 bytes used); also decrypts an encrypted reply")
        ->envname(kKeyEnv);
    send_cmd_app->add_flag("--aes", send.aes, "AES-encrypt the request body")->needs(send_key);
    add_u32(send_cmd_app, "--cmd", &send_cmd, "command code of the request (default 0)");
    add_u32(send_cmd_app, "--extra", &send_extra, "extra value of the request (default 0)");
    send_cmd_app->add_option("--timeout", send.timeout_ms, "time-out of each wait in ms (default 3000)")
        ->check(CLI::Range(1, 3600000));
    add_body_options(send_cmd_app, &send.body, &send_data, "request body");
    send_cmd_app->add_flag("--hex", send.hex, "print the reply body as hex");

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
    serve_app->add_option("--key", serve.key, "body key for encrypted requests and replies")
        ->envname(kKeyEnv);
    serve_app->add_option("--reply", reply, "'echo' (default) or a file whose bytes are the reply");
    add_u32(serve_app, "--reply-extra", &serve_extra, "extra value of every reply (default 0)");
    serve_app->add_option("--max-requests", serve.max_requests, "stop after N connections")
        ->check(CLI::NonNegativeNumber);
    serve_app->add_option("--duration", serve.duration_s, "stop after S seconds")
        ->check(CLI::NonNegativeNumber);
    serve_app->add_option("--threads", serve.threads, "worker threads (default 4)")
        ->check(CLI::Range(1, 64));
    serve_app->add_option("--timeout", serve.timeout_ms,
                          "limit for one whole exchange in ms (default 5000)")
        ->check(CLI::Range(1, 3600000));
    serve_app->add_option("--port-file", port_file, "write the listening port to this file");

    // packet gen | parse
    PacketOptions gen, parse;
    int64_t gen_cmd = 0, gen_extra = 0;
    CLI::Option *gen_data = nullptr, *parse_data = nullptr;
    auto *packet_app = app.add_subcommand("packet", "Build or take apart one packet.");
    packet_app->require_subcommand(1);
    auto *gen_app = packet_app->add_subcommand(
        "gen", "Packet for a body (standard input, --file or --data) to standard output.");
    add_u32(gen_app, "--cmd", &gen_cmd, "command code (default 0)");
    add_u32(gen_app, "--extra", &gen_extra, "extra value (default 0)");
    auto *gen_key = gen_app->add_option("--key", gen.key, "body key")->envname(kKeyEnv);
    gen_app->add_flag("--aes", gen.aes, "AES-encrypt the body")->needs(gen_key);
    add_body_options(gen_app, &gen.input, &gen_data, "body");
    gen_app->add_flag("--hex", gen.hex, "print the packet as hex");
    auto *parse_app = packet_app->add_subcommand(
        "parse", "Decoded body of a packet to standard output; cmd and extra to standard error.");
    parse_app->add_option("--key", parse.key, "body key, for an encrypted body")->envname(kKeyEnv);
    add_body_options(parse_app, &parse.input, &parse_data, "packet");
    parse_app->add_flag("--hex", parse.hex, "print the body as hex");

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
        c->add_option("--key", o->key, "key string (aes, des)")->envname(kKeyEnv);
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
    } catch (const CLI::CallForHelp &) {
        std::cout << app.help();
        return kExitOk;
    } catch (const CLI::CallForAllHelp &) {
        std::cout << app.help("", CLI::AppFormatMode::All);
        return kExitOk;
    } catch (const CLI::ParseError &e) {
        message("sealwire: %s", e.what());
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
    ssl_uninit();
    return rc;
}
