/*
 * Defines the tool's subcommands and turns their command lines into the option structs that the
 * run_ functions take. A constructor registers the options with CLI11 and binds them to fields of
 * its own object, so parsing writes straight into that object. After parsing, check() does what
 * CLI11 cannot: it fetches the key, drops an unset --data, narrows 64-bit numbers to 32 bits and
 * throws UsageError for combinations that make no sense. run() then passes the finished struct on,
 * so check() has to come first. The functions at the end create the objects and hand their
 * ownership to the caller.
 */
#include "command_options.h"

#include "cert.h"
#include "cli.h"
#include "commands.h"
#include "common.h"
#include "pin.h"
#include "send_many.h"

namespace tool {

namespace {

// Keys and pass phrases may come from the environment instead of the
// command line, where every user of the machine can read them
// (SEALWIRE_KEY in KeyInput).
const char kPassEnv[] = "SEALWIRE_PASS";

// Call it after KeyInput::resolve(); before that, a key that is set in SEALWIRE_KEY would be
// reported as missing.
void need_key_for_aes(bool aes, const std::string &key) {
    if (aes && key.empty()) throw UsageError("--aes needs a key: --key, --key-hex or SEALWIRE_KEY");
}

// The name of a command for its messages: "send", "packet gen".
std::string short_path(const CLI::App &cmd) { return command_path(cmd).substr(9); }

// Covers two modes that share one set of options: a single exchange with --ip and --port, or the
// same request to a list of devices. several() decides between them, in check() and again in
// run(). The option pointers are kept because only their counts tell whether an option was given.
class SendCommand : public Command {
public:
    explicit SendCommand(CLI::App &app) {
        app_ = app.add_subcommand(
            "send", "One request/response exchange; the reply body goes to standard output, its "
                    "extra and the result code to standard error.");
        // Neither --ip nor --port is marked required here, since --device or --devices can take
        // their place; check() demands them for a single exchange.
        ip_ = app_->add_option("--ip", o_.ip,
                               "address of the server or device: a dotted IPv4 literal "
                               "(192.0.2.7) or an IPv6 one (2001:db8::7, fe80::1%eth0 with a "
                               "scope); host names are not accepted")
                  ->check(kPeerAddress);
        port_ = app_->add_option("--port", o_.port, "its TCP port")->check(whole_number(1, 65535));
        // --device and --devices send the same request to several devices at once.
        app_->add_option("--device", devices_,
                         "another device, ADDRESS:PORT ([ADDRESS]:PORT for IPv6); repeat for "
                         "several: the same request goes to each at once");
        // An empty file name must be refused: several() takes an empty devices_file_ to mean that
        // --devices was not given.
        app_->add_option("--devices", devices_file_,
                         "file of devices to send the same request to, one ADDRESS:PORT a "
                         "line ('#' comments)")
            ->check(kNotEmpty);
        // Read only when there are several devices; a single exchange ignores it.
        app_->add_option("--parallel", parallel_,
                         "with several devices: at most N exchanges at once, on one thread "
                         "(default 64)")
            ->check(whole_number(1, 100000));
        // The pointer is kept so that the options below can name it in needs(): --verify, --ca,
        // --pin and the client certificate are usage errors without --tls, rather than being
        // silently ignored.
        auto *tls = app_->add_flag("--tls", o_.tls, "run TLS over the connection");
        app_->add_option("--verify", o_.verify,
                         "check the TLS server: none (checks nothing, on purpose), chain (its "
                         "certificate chain verifies) or host (and it names --ip); default "
                         "chain with --ca, else none")
            ->check(CLI::IsMember({"none", "chain", "host"}))
            ->needs(tls);
        app_->add_option("--ca", o_.ca_file,
                         "PEM file of the CA certificates to trust instead of the system "
                         "store; without --verify it means --verify chain")
            ->check(CLI::ExistingFile)
            ->needs(tls);
        // The validator runs on each pin by itself, so one malformed pin among several fails the
        // command line before anything is sent.
        app_->add_option("--pin", o_.pins,
                         "sha256//<base64> of the server's public key (as 'serve --tls' and "
                         "'sealwire pin' print it); repeat for several; without --verify "
                         "the pin alone is checked")
            ->check(kPinText)
            ->needs(tls);
        auto *client_cert =
            app_->add_option("--client-cert", o_.client_cert,
                             "PEM certificate to present to a device that asks for one: the "
                             "host's own, then any intermediates")
                ->check(CLI::ExistingFile)
                ->needs(tls);
        auto *client_key = app_->add_option("--client-key", o_.client_key,
                                            "the unencrypted PEM private key of --client-cert")
                               ->check(CLI::ExistingFile)
                               ->needs(tls);
        // needs() works in one direction only, unlike excludes(). With just one of these two
        // lines, one half of the pair could be given without the other.
        client_cert->needs(client_key);
        client_key->needs(client_cert);
        key_.add(app_, &o_.key, "body key (first 16 bytes used); also decrypts an encrypted reply");
        app_->add_flag("--aes", o_.aes, "AES-encrypt the request body (needs a key)");
        add_u32(app_, "--cmd", &cmd_, "command code of the request (default 0)");
        add_u32(app_, "--extra", &extra_,
                "value the request head's extra is made from (default 0; see below)");
        app_->add_option("--timeout", o_.timeout_ms, "time-out of each wait in ms (default 3000)")
            ->check(whole_number(1, 3600000));
        add_body_options(app_, &o_.body, &data_, "request body");
        // Kept for the excludes() below: the JSON object carries the body in its own form, as text
        // or base64, so --hex has no place beside it.
        auto *hex = app_->add_flag("--hex", o_.hex, "print the reply body as hex");
        app_->add_flag("--json", o_.json,
                       "print one JSON object instead of the body: address, port, result, "
                       "detail, ms, exit_status and the reply (its body as text or base64); "
                       "with several devices one a line")
            ->excludes(hex);
        app_->footer(std::string(kExtraRule) +
                     " The reply extra printed is the reply head's word as it came.");
    }

    void check() override {
        if (!several()) {
            if (ip_->count() == 0) throw UsageError("send: --ip is required");
            if (port_->count() == 0) throw UsageError("send: --port is required");
        }
        if (ip_->count() != port_->count()) throw UsageError("send: --ip and --port go together");
        // Has to precede the key test and the length warning, which both look at o_.key; only here
        // does a key from --key-hex or SEALWIRE_KEY get there.
        key_.resolve();
        need_key_for_aes(o_.aes, o_.key);
        drop_unset_data(data_, &o_.body);
        // The casts lose nothing: add_u32 has already refused values above 4294967295.
        o_.cmd = static_cast<uint32_t>(cmd_);
        o_.extra = static_cast<uint32_t>(extra_);
        // A key of the environment is there for every command: told about
        // only where this one encrypts with it.
        if (o_.aes || !key_.from_environment())
            warn_key_length(short_path(*app_), o_.key, 16, "AES-128");
    }
    void configure() override { set_server_check(o_); }
    int run() override {
        if (!several()) return run_send(o_);
        std::vector<std::string> devices;
        std::string error;
        // The second argument tells whether --ip was given, as o_.ip alone does not show where its
        // value came from. If the list cannot be read, the command ends with the usage status
        // before run_send_many is called.
        if (!read_devices(o_, ip_->count() != 0, devices_, devices_file_, &devices, &error)) {
            message("sealwire send: %s", error.c_str());
            return kExitUsage;
        }
        return run_send_many(o_, devices, parallel_);
    }

private:
    // A single --device is enough to choose the path for several devices, so its options and
    // output apply even to a list of one.
    bool several() const { return !devices_.empty() || !devices_file_.empty(); }

    SendOptions o_;
    CLI::Option *ip_ = nullptr, *port_ = nullptr;
    std::vector<std::string> devices_;
    std::string devices_file_;
    // The help text of --parallel states this default; change both together.
    int parallel_ = 64;
    KeyInput key_;
    int64_t cmd_ = 0, extra_ = 0;
    CLI::Option *data_ = nullptr;
};

// Most options go straight into o_. The exceptions are the reply, which is either a keyword or a
// file to load, the 64-bit reply_extra_, and the port file's path, which run_serve takes as a
// separate argument.
class ServeCommand : public Command {
public:
    explicit ServeCommand(CLI::App &app) {
        app_ = app.add_subcommand(
            "serve", "Reference device server: reads one packet per connection, answers with one "
                     "packet (encrypted when the request was) and closes.");
        app_->add_option("--bind", o_.bind,
                         "IPv4 or IPv6 address to listen on (default 127.0.0.1; :: for every "
                         "address, IPv4 ones too)")
            ->check(CLI::Validator(
                [](std::string &v) {
                    return is_ip_literal(v) ? std::string() : "not an IPv4 or IPv6 address: " + v;
                },
                "ADDRESS"));
        // Zero is allowed here, unlike in send, and stands for a port the system picks;
        // --port-file is a way for a script to learn which one it became.
        app_->add_option("--port", o_.port, "TCP port; 0 picks a free one (printed)")
            ->required()
            ->check(whole_number(0, 65535, " (0: a free one)"));
        auto *tls = app_->add_flag("--tls", o_.tls, "accept TLS connections");
        auto *cert = app_->add_option("--cert", o_.cert, "PEM certificate (with --tls)")
                         ->check(CLI::ExistingFile)
                         ->needs(tls);
        auto *cert_key =
            app_->add_option("--cert-key", o_.cert_key, "PEM private key of the certificate")
                ->check(CLI::ExistingFile)
                ->needs(tls);
        // Together with the needs(tls) of both options this makes --tls, --cert and --cert-key all
        // or nothing: any one of them without the other two is refused.
        tls->needs(cert)->needs(cert_key);
        app_->add_option("--client-ca", o_.client_ca,
                         "with --tls, ask every client for a certificate and refuse one without a "
                         "certificate that verifies against this PEM CA file; the log line names "
                         "its subject (client=...)")
            ->check(CLI::ExistingFile)
            ->needs(tls);
        key_.add(app_, &o_.key, "body key for encrypted requests and replies");
        app_->add_option("--reply", reply_, "'echo' (default) or a file whose bytes are the reply");
        add_u32(app_, "--reply-extra", &reply_extra_,
                "value every reply head's extra is made from (default 0; see below)");
        app_->add_option("--max-requests", o_.max_requests, "stop after N connections")
            ->check(CLI::NonNegativeNumber);
        app_->add_option("--duration", o_.duration_s, "stop after S seconds")
            ->check(CLI::NonNegativeNumber);
        app_->add_option("--loops", o_.loops,
                         "event loops that accept and serve connections (default: one per "
                         "online CPU, at most 64); the limits hold for all of them together")
            ->check(CLI::Range(1, 64));
        app_->add_option("--threads", o_.threads,
                         "worker threads that decode packets over 16 KiB (default 4); waiting "
                         "connections and TLS handshakes hold none")
            ->check(whole_number(1, 64));
        app_->add_option("--timeout", o_.timeout_ms,
                         "limit for one whole exchange in ms, from its connection (default 5000)")
            ->check(whole_number(1, 3600000));
        app_->add_option("--idle-timeout", o_.idle_timeout_ms,
                         "limit in ms for a connection's first byte, and for a TLS handshake "
                         "(default 4000: a first byte that TCP resent twice, 1 s and 2 s "
                         "later, still gets in)")
            ->check(whole_number(1, 3600000));
        app_->add_option("--max-connections", o_.max_connections,
                         "connections held at once (default 1024); over it the oldest idle one "
                         "is closed")
            ->check(whole_number(1, 1000000));
        app_->add_option("--max-per-client", o_.max_per_client,
                         "connections held at once from one client address (default 64); over "
                         "it that address's oldest idle one is closed")
            ->check(whole_number(1, 1000000));
        app_->add_option("--port-file", port_file_, "write the listening port to this file");
        app_->footer(std::string(kExtraRule) + " The same rule makes the reply's extra from "
                                               "--reply-extra.");
    }

    // Loads the reply file now, so that an unreadable or empty one is a usage error at the start
    // instead of a failure while clients are being served.
    void check() override {
        key_.resolve();
        // Compared exactly, so a file that is itself named echo has to be given with a path, as
        // ./echo.
        if (reply_ != "echo") {
            std::string error;
            if (!read_input(reply_, &o_.reply_body, &error)) throw UsageError("--reply: " + error);
            if (o_.reply_body.empty()) throw UsageError("--reply: " + reply_ + " is empty");
            // Set only once the body has been read and found not empty; with the word "echo" the
            // field keeps the value it starts with.
            o_.echo = false;
        }
        o_.reply_extra = static_cast<uint32_t>(reply_extra_);
        // Warns about a key from SEALWIRE_KEY as well, unlike send: whether a request comes
        // encrypted is up to the client, so the server may need the key at any time.
        warn_key_length(short_path(*app_), o_.key, 16, "AES-128");
    }
    int run() override { return run_serve(o_, port_file_); }

private:
    ServeOptions o_;
    KeyInput key_;
    int64_t reply_extra_ = 0;
    std::string reply_ = "echo", port_file_;
};

// The offline counterpart of send: the same --cmd, --extra, --aes and body options, with the
// packet written out instead of sent. It is registered under the packet command, so its messages
// begin with "packet gen".
class PacketGenCommand : public Command {
public:
    explicit PacketGenCommand(CLI::App &packet) {
        app_ = packet.add_subcommand(
            "gen", "Packet for a body (standard input, --file or --data) to standard output.");
        add_u32(app_, "--cmd", &cmd_, "command code (default 0)");
        add_u32(app_, "--extra", &extra_,
                "value the head's extra is made from (default 0; see below)");
        key_.add(app_, &o_.key, "body key");
        app_->add_flag("--aes", o_.aes, "AES-encrypt the body (needs a key)");
        add_body_options(app_, &o_.input, &data_, "body");
        app_->add_flag("--hex", o_.hex, "print the packet as hex");
        app_->footer(kExtraRule);
    }

    void check() override {
        // The order matters: resolve() fills o_.key, and the test for --aes and the warning below
        // then judge that value.
        key_.resolve();
        need_key_for_aes(o_.aes, o_.key);
        drop_unset_data(data_, &o_.input);
        o_.cmd = static_cast<uint32_t>(cmd_);
        o_.extra = static_cast<uint32_t>(extra_);
        // A key typed on the command line is checked for length even without --aes, since it was
        // meant for this command. One from SEALWIRE_KEY is passed over in silence unless --aes
        // uses it.
        if (o_.aes || !key_.from_environment())
            warn_key_length(short_path(*app_), o_.key, 16, "AES-128");
    }
    int run() override { return run_packet_gen(o_); }

private:
    PacketOptions o_;
    KeyInput key_;
    int64_t cmd_ = 0, extra_ = 0;
    CLI::Option *data_ = nullptr;
};

// Takes no --cmd or --extra, since both are read from the packet. The key is optional, and its
// absence is no usage error, because a plain body needs none.
class PacketParseCommand : public Command {
public:
    explicit PacketParseCommand(CLI::App &packet) {
        app_ = packet.add_subcommand(
            "parse",
            "Decoded body of a packet to standard output; cmd and extra to standard error.");
        key_.add(app_, &o_.key, "body key, for an encrypted body");
        // The input here is a whole packet, not a body: --data and --file name the bytes to be
        // parsed.
        add_body_options(app_, &o_.input, &data_, "packet");
        app_->add_flag("--hex", o_.hex, "print the body as hex");
        app_->footer("The extra printed is the head's word as it came: " +
                     std::string(kExtraRule));
    }

    void check() override {
        key_.resolve();
        drop_unset_data(data_, &o_.input);
        // Whether the key is used depends on the packet, read later.
        if (!key_.from_environment()) warn_key_length(short_path(*app_), o_.key, 16, "AES-128");
    }
    int run() override { return run_packet_parse(o_); }

private:
    PacketOptions o_;
    KeyInput key_;
    CLI::Option *data_ = nullptr;
};

// One class serves both enc and dec. The direction is fixed in the constructor, where it picks the
// name and the help text, and travels to run_cipher in o_.decrypt; the options are the same for
// both.
class CipherCommand : public Command {
public:
    CipherCommand(CLI::App &app, bool decrypt) {
        o_.decrypt = decrypt;
        app_ = app.add_subcommand(
            decrypt ? "dec" : "enc",
            decrypt ? "Decrypt standard input (or --file/--data) to standard output."
                    : "Encrypt standard input (or --file/--data) to standard output.");
        // The one option that CLI11 itself requires. Which of the others are needed depends on its
        // value, so check() demands --pem and --type for rsa, and a key for aes and des.
        app_->add_option("--cipher", o_.cipher, "aes (AES-128-CBC), des (DES-CBC) or rsa")
            ->required()
            ->check(CLI::IsMember({"aes", "des", "rsa"}));
        key_.add(app_, &o_.key, "key string (aes, des)");
        app_->add_option("--pem", o_.pem, "PEM key file (rsa)")->check(CLI::ExistingFile);
        // Zero is not accepted from the user, which leaves it free to mean "not given" in check().
        app_->add_option("--type", o_.type, "1: public key, 2: private key (rsa)")
            ->check(CLI::IsMember({1, 2}));
        // As with --data, the optional is filled so that CLI11 has a string to bind to. If --pass
        // is absent, CLI11 takes a non-empty SEALWIRE_PASS as the option's value.
        pass_ = app_->add_option("--pass", o_.pass.emplace(), "pass phrase of the PEM key (rsa)")
                    ->envname(kPassEnv);
        add_body_options(app_, &o_.input, &data_, "input");
    }

    void check() override {
        key_.resolve();
        drop_unset_data(data_, &o_.input);
        // A pass phrase from the environment counts as well, so the reset happens only when there
        // is neither. run_cipher can then tell "no pass phrase" from an empty one.
        if (pass_->count() == 0) o_.pass.reset();
        if (o_.cipher == "rsa") {
            if (o_.pem.empty()) throw UsageError("--pem is required with --cipher rsa");
            if (o_.type == 0) throw UsageError("--type is required with --cipher rsa");
            // RSA takes its key from the PEM file. Leaving here keeps a SEALWIRE_KEY set for other
            // commands from causing a length warning.
            return;
        }
        if (o_.key.empty()) throw UsageError("--key or --key-hex is required with --cipher " + o_.cipher);
        const bool des = o_.cipher == "des";
        // A 16-byte key is the right length for aes, but with des it brings the warning that the
        // first 8 bytes are used and the other 8 ignored.
        warn_key_length(short_path(*app_), o_.key, des ? 8 : 16, des ? "DES" : "AES-128");
    }
    int run() override { return run_cipher(o_); }

private:
    CipherOptions o_;
    KeyInput key_;
    CLI::Option *data_ = nullptr, *pass_ = nullptr;
};

// --decode turns the direction round, and --lines applies to either one. The two are independent
// flags, so the four combinations are valid.
class B64Command : public Command {
public:
    explicit B64Command(CLI::App &app) {
        app_ = app.add_subcommand("b64", "Base64 of standard input (or --file/--data).");
        app_->add_flag("--decode,-d", o_.decode, "decode instead of encode");
        app_->add_flag("--lines", o_.lines, "lines of 64 characters (both directions)");
        add_body_options(app_, &o_.input, &data_, "input");
    }
    // Without this the empty string that add_body_options put there would look like a given
    // --data, and the file or standard input would not be read.
    void check() override { drop_unset_data(data_, &o_.input); }
    int run() override { return run_b64(o_); }

private:
    B64Options o_;
    CLI::Option *data_ = nullptr;
};

// Has no options beyond the input, so the BodyInput is the whole state and no options struct is
// needed.
class Md5Command : public Command {
public:
    explicit Md5Command(CLI::App &app) {
        app_ = app.add_subcommand("md5", "MD5 of standard input (or --file/--data) as hex.");
        add_body_options(app_, &in_, &data_, "input");
    }
    void check() override { drop_unset_data(data_, &in_); }
    int run() override { return run_md5(in_); }

private:
    BodyInput in_;
    CLI::Option *data_ = nullptr;
};

// Needs no check(), because the range test on the one argument settles everything at parsing.
class KeygenCommand : public Command {
public:
    explicit KeygenCommand(CLI::App &app) {
        app_ = app.add_subcommand(
            "keygen", "N random key bytes, none of them zero, as hex for --key-hex.");
        app_->footer("Give the key as --key-hex $(sealwire keygen 16): --key would take its 32 "
                     "hex digits as characters and use 16 of them, 64 bits of key. No byte is "
                     "zero, since the library takes keys as strings.");
        // A name without dashes makes this a positional argument: keygen 16, not an option with a
        // value. The bounds keep zero and negative lengths away from run_keygen.
        app_->add_option("N", length_, "number of bytes, 1 to 255 (16 for AES, 8 for DES)")
            ->required()
            ->check(whole_number(1, 255));
    }
    int run() override { return run_keygen(length_); }

private:
    int length_ = 0;
};

// Has neither options nor state; the class exists so that demo can be handled through the same
// Command interface as the others.
class DemoCommand : public Command {
public:
    explicit DemoCommand(CLI::App &app) {
        app_ = app.add_subcommand(
            "demo", "Start the reference server on free loopback ports and run a plain, an AES "
                    "and a TLS+AES exchange against it.");
    }
    int run() override { return run_demo(); }
};

// Works on a device (--ip with --port) or on a certificate file (--cert). CLI11 keeps the two
// apart, and check() makes sure that one of them was chosen.
class PinCommand : public Command {
public:
    explicit PinCommand(CLI::App &app) {
        app_ = app.add_subcommand(
            "pin", "The pins-file line of a TLS device (IP:PORT sha256//...; [IPv6]:PORT), its "
                   "certificate's subject and expiry on standard error; or the pin of a "
                   "certificate file.");
        auto *ip = app_->add_option("--ip", o_.ip, "IPv4 or IPv6 address of the device")
                       ->check(kPeerAddress);
        auto *port = app_->add_option("--port", o_.port, "its TCP port")
                         ->check(whole_number(1, 65535));
        // The two excludes() calls rule out a mix of both sources. They hold in either order on
        // the command line, since CLI11 records an exclusion on both options.
        app_->add_option("--cert", o_.cert, "a PEM certificate file instead")
            ->check(CLI::ExistingFile)
            ->excludes(ip)
            ->excludes(port);
        // Both directions are needed, as each needs() binds only the option it is called on.
        ip->needs(port);
        port->needs(ip);
        app_->add_option("--timeout", o_.timeout_ms,
                         "time-out of the connect and of each handshake step in ms (default 3000)")
            ->check(whole_number(1, 3600000));
        app_->add_flag("--json", o_.json,
                       "print one JSON object: address, port, pin, subject and expiry (with "
                       "--cert: the file and its pin)");
        app_->footer("The device's certificate is not checked: the line says what answers at "
                     "the address now. Compare the pin with the device's own before you add the "
                     "line to SEALWIRE_TLS_PINS_FILE.");
    }
    void check() override {
        // Empty strings can stand for "not given", because the validators of --ip and --cert
        // refuse an empty value. --port needs no test: needs() has already tied it to --ip.
        if (o_.ip.empty() && o_.cert.empty())
            throw UsageError("pin needs --ip and --port (a device) or --cert (a file)");
    }
    int run() override { return run_pin(o_); }

private:
    PinOptions o_;
};

// Three ways to sign lead to the same run_cert: self-signed by default, by a new CA with --ca, or
// by an existing one with --ca-cert and --ca-key. --client is independent of that choice and
// changes the kind of certificate.
class CertCommand : public Command {
public:
    explicit CertCommand(CLI::App &app) {
        app_ = app.add_subcommand(
            "cert", "Make the certificate and key that 'serve --tls' needs: self-signed, with "
                    "--ca signed by a CA made alongside (clients trust ca.pem), or with --ca-cert "
                    "and --ca-key by an existing CA; --client makes a host's certificate for "
                    "devices that ask for one (serve --client-ca).");
        // A new CA and an existing one cannot both sign, so the two options below exclude this
        // flag.
        auto *ca = app_->add_flag("--ca", o_.ca,
                                  "also make a CA (ca.pem, ca-key.pem) that signs the certificate");
        auto *ca_cert = app_->add_option("--ca-cert", o_.ca_cert,
                                         "sign with this existing CA certificate (PEM), such as "
                                         "the ca.pem of an earlier --ca")
                            ->check(CLI::ExistingFile)
                            ->excludes(ca);
        auto *ca_key = app_->add_option("--ca-key", o_.ca_key,
                                        "the unencrypted PEM private key of --ca-cert")
                           ->check(CLI::ExistingFile)
                           ->excludes(ca);
        // A CA certificate without its key cannot sign, and a key alone names no issuer, so each
        // asks for the other.
        ca_cert->needs(ca_key);
        ca_key->needs(ca_cert);
        app_->add_flag("--client", o_.client,
                       "a client certificate (extendedKeyUsage clientAuth) for the host, to "
                       "present with send --client-cert; it needs no --ip or --dns");
        // The upper bound is 100 times 365 days; the check keeps zero and negative validity out as
        // well.
        app_->add_option("--days", o_.days, "validity in days from now (default 365)")
            ->check(whole_number(1, 36500));
        cn_ = app_->add_option("--cn", o_.cn,
                               "common name of the certificate (default localhost; with --client "
                               "sealwire-host)")
                  ->check(kNotEmpty);
        // Stricter than the --ip of send: kCertAddress refuses a scope, so fe80::1%eth0 can be
        // connected to but not named in a certificate, where only the bare address has a place.
        app_->add_option("--ip", o_.ips, "IPv4 or IPv6 address the certificate names (repeatable)")
            ->check(kCertAddress);
        app_->add_option("--dns", o_.dns, "DNS name the certificate names (repeatable)")
            ->check(kDnsName);
        app_->add_option("--out", o_.out, "folder of the files (default: the current one)")
            ->check(kNotEmpty);
        app_->footer(
            "Files: cert.pem and key.pem (for serve --cert and --cert-key, or with --client for "
            "send --client-cert and --client-key), with --ca also ca.pem and ca-key.pem; "
            "existing files are never replaced. Keys are RSA 2048; private keys are written "
            "unencrypted, readable by the owner only. Without --ip and --dns a server "
            "certificate names IP 127.0.0.1 and DNS localhost.\n\n"
            "A CA with two devices and a host certificate:\n"
            "  sealwire cert --ca --cn meter-1 --ip 192.0.2.7 --out meter-1\n"
            "  sealwire cert --ca-cert meter-1/ca.pem --ca-key meter-1/ca-key.pem --cn meter-2 "
            "--ip 192.0.2.8 --out meter-2\n"
            "  sealwire cert --client --ca-cert meter-1/ca.pem --ca-key meter-1/ca-key.pem "
            "--cn host-1 --out host-1\n"
            "Devices serve with --client-ca meter-1/ca.pem; the host sends with --ca "
            "meter-1/ca.pem --client-cert host-1/cert.pem --client-key host-1/key.pem.");
    }
    void check() override {
        // Asks for the count instead of comparing the text, so that --client --cn localhost keeps
        // the name the user chose although it equals the default.
        if (o_.client && cn_->count() == 0) o_.cn = "sealwire-host";
    }
    int run() override { return run_cert(o_); }

private:
    CertOptions o_;
    CLI::Option *cn_ = nullptr;
};

}  // namespace

// The caller must keep the returned object alive as long as the app parses, and until run() is
// done: CLI11 holds references into it. It is created on the heap and handled by pointer, so
// passing ownership on does not move those fields.
CommandPtr send_command(CLI::App &app) { return std::make_unique<SendCommand>(app); }
CommandPtr serve_command(CLI::App &app) { return std::make_unique<ServeCommand>(app); }
// Takes the packet command rather than the root app; the parent chain set up this way is what
// command_path() follows to print "packet gen".
CommandPtr packet_gen_command(CLI::App &packet) { return std::make_unique<PacketGenCommand>(packet); }
CommandPtr packet_parse_command(CLI::App &packet) {
    return std::make_unique<PacketParseCommand>(packet);
}
// Call it once with false for enc and once with true for dec; each call makes an object with
// options and state of its own.
CommandPtr cipher_command(CLI::App &app, bool decrypt) {
    return std::make_unique<CipherCommand>(app, decrypt);
}
CommandPtr b64_command(CLI::App &app) { return std::make_unique<B64Command>(app); }
CommandPtr md5_command(CLI::App &app) { return std::make_unique<Md5Command>(app); }
CommandPtr keygen_command(CLI::App &app) { return std::make_unique<KeygenCommand>(app); }
CommandPtr demo_command(CLI::App &app) { return std::make_unique<DemoCommand>(app); }
CommandPtr pin_command(CLI::App &app) { return std::make_unique<PinCommand>(app); }
CommandPtr cert_command(CLI::App &app) { return std::make_unique<CertCommand>(app); }

}  // namespace tool
