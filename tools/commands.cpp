#include "commands.h"

#include "common.h"
#include "exit_status.h"
#include "failure.h"
#include "json_output.h"
#include "library_call.h"
#include "pin.h"

#include <sealwire.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace tool {

namespace {

constexpr int kReplyRoom = 1048576;  // the largest body a receiver accepts

// Frees a buffer the library handed out.
struct LibBuffer {
    void *p = nullptr;
    ~LibBuffer() { ssl_free_buffer(p); }
};

// `what` names the input in the notice shown when it would be typed.
bool load(const BodyInput &in, std::string *out, const char *command, const char *what) {
    if (!in.data && (in.file.empty() || in.file == "-") && ::isatty(STDIN_FILENO))
        message("sealwire %s: reading the %s from standard input until end of input (Ctrl-D); "
                "--data TEXT or --file F gives it directly",
                command, what);
    std::string error;
    if (!read_body(in.data ? &*in.data : nullptr, in.file, out, &error)) {
        message("sealwire %s: %s", command, error.c_str());
        return false;
    }
    return true;
}

// Received bytes shown in a message: anything but printable ASCII as '?'.
std::string printable(std::string s) {
    for (char &c : s)
        if (c < 0x20 || c > 0x7e) c = '?';
    return s;
}

std::string failed_with(const char *function, int rc) {
    return std::string(function) + " failed with result " + std::to_string(rc);
}

// A result as it is; on a terminal a line feed ends it, so that the prompt
// starts on a line of its own.
void write_result(const void *data, size_t len) {
    write_stdout(data, len);
    if (len > 0 && static_cast<const char *>(data)[len - 1] != '\n' && ::isatty(STDOUT_FILENO))
        write_stdout("\n", 1);
}

void print_body(const unsigned char *data, size_t len, bool hex) {
    if (hex) {
        write_stdout(to_hex(data, len) + "\n");
    } else {
        write_result(data, len);
    }
}

}  // namespace

namespace {

bool env_set(const char *name) {
    const char *v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

}  // namespace

void set_server_check(SendOptions &o) {
    // An option given wins over the environment the tool was started with.
    // A CA given is a CA to check against; a pin given alone is the whole
    // check.
    std::string verify = o.verify;
    if (verify.empty() && !o.ca_file.empty()) verify = "chain";
    if (verify.empty() && !o.pins.empty()) verify = "none";
    std::string pins;
    for (const std::string &p : o.pins) pins += (pins.empty() ? "" : ";") + p;
    const std::pair<const char *, std::string> given[] = {
        {"SEALWIRE_TLS_VERIFY", verify},
        {"SEALWIRE_TLS_CA_FILE", o.ca_file},
        {"SEALWIRE_TLS_PIN", pins},
        {"SEALWIRE_TLS_CLIENT_CERT", o.client_cert},  // the certificate before its key
        {"SEALWIRE_TLS_CLIENT_KEY", o.client_key},
        // The command tells a reply digest that is not its body's MD5.
        {"SEALWIRE_CHECK_REPLY_DIGEST", env_set("SEALWIRE_CHECK_REPLY_DIGEST") ? "" : "1"},
    };
    for (const auto &setting : given) {
        if (setting.second.empty()) continue;
        if (ssl_set_option(setting.first, setting.second.c_str()) != 0) {
            o.setting_error = detail_text();
            return;
        }
    }
}

int run_send(const SendOptions &o) {
    // Nothing asked for a check, neither an option nor the environment:
    // the exchange still runs, and says what it did not do. --verify none
    // (or SEALWIRE_TLS_VERIFY=none) is a choice, and quiet.
    if (!o.setting_error.empty())
        return report_failure("send",
                              {"a TLS setting is not valid: " + o.setting_error +
                                   ": correct it (or --verify/--ca/--pin) or unset it",
                               "", o.setting_error},
                              LibraryOutput());
    if (o.tls && o.verify.empty() && o.ca_file.empty() && o.pins.empty() &&
        !env_set("SEALWIRE_TLS_VERIFY") && !env_set("SEALWIRE_TLS_CA_FILE") &&
        !env_set("SEALWIRE_TLS_PIN") && !env_set("SEALWIRE_TLS_PINS_FILE"))
        message("sealwire send: warning: the device was not authenticated; check it with --ca, "
                "--pin or a pins file (see sealwire pin), or say --verify none");
    std::string body;
    if (!load(o.body, &body, "send", "request body")) return kExitFailed;
    std::vector<unsigned char> room(kReplyRoom);
    ssl_msg req{};
    req.cmd = o.cmd;
    req.buf = reinterpret_cast<unsigned char *>(body.empty() ? nullptr : &body[0]);
    req.buf_len = static_cast<int32_t>(body.size());
    req.extra = o.extra;
    ssl_msg rsp{};
    rsp.buf = room.data();
    rsp.buf_len = kReplyRoom;
    LibraryCall call;
    const auto t0 = std::chrono::steady_clock::now();
    int rc = ssl_tcp_send_msg(o.ip.c_str(), o.port, &req, &rsp,
                              o.key.empty() ? nullptr : o.key.c_str(), o.tls,
                              o.aes ? SSL_BODY_AES : SSL_BODY_PLAIN, o.timeout_ms);
    const double ms = ms_since(t0);
    const LibraryOutput library = call.finish();
    SendJson json;
    json.address = o.ip;
    json.port = o.port;
    json.request_cmd = o.cmd;
    json.request_length = body.size();
    json.result = rc;
    // The detail error tells of a failure: on success the thread's may still
    // hold a wait that ran out while the device was taking the request.
    if (rc != SSL_TCP_OK) {
        ssl_get_detail_error(&json.detail.code, &json.detail.ssl, &json.detail.system);
        json.detail_text = library.detail_text;
    }
    json.ms = ms;
    if (rc != SSL_TCP_OK) {
        const DetailError &d = json.detail;
        char result[256];
        std::snprintf(result, sizeof result, "result %d (%s: %s) after %.1f ms", rc,
                      send_result_name(rc), send_result_meaning(rc), ms);
        Reason why = why_send_failed(rc, o, body.size(), d, library);
        why.library = library.detail_text;  // the library's own words for it
        report_failure("send", why, library,
                       std::string(result) + "\ndetail error " + detail_error_text());
        json.exit_status = send_exit_status(rc, d);
        if (o.json) write_stdout(send_json(json));
        return json.exit_status;
    }
    // The library takes the reply whatever its digest says, and says so in
    // an INFO line (not written under SEALWIRE_LOG=error or off); the body
    // is shown all the same, and the exit status tells a script.
    const std::string mismatch = library.line_with("is not the MD5 of its body");
    json.reply = &rsp;
    json.digest_mismatch = !mismatch.empty();
    json.exit_status = mismatch.empty() ? int{kExitOk} : int{kExitReplyMalformed};
    if (o.json) write_stdout(send_json(json));
    else print_body(rsp.buf, static_cast<size_t>(rsp.buf_len), o.hex);
    if (!mismatch.empty()) {
        message("sealwire send: the reply's digest does not match its body: damaged on the way, "
                "or the device does not compute it; the body is shown as it came");
        message("sealwire send: library: %s", mismatch.c_str());
    }
    message("sealwire send: result 0 (%s), reply extra %u, %d bytes, %.1f ms",
            send_result_name(rc), rsp.extra, rsp.buf_len, ms);
    return json.exit_status;
}

namespace {

int serve_until_stopped(const ServeOptions &o, const std::string &port_file, int stop_fd) {
    // The exchange log goes through the server's queue: a standard output
    // that nobody reads never holds an exchange or a stop.
    Server server(o, STDOUT_FILENO);
    server.stop_when_readable(stop_fd);
    std::string error;
    LibraryCall call;  // the workers wait for connections, which run() accepts
    const bool started = server.start(&error);
    const LibraryOutput library = call.finish();
    if (!started && o.tls && !library.queued.empty())
        return report_failure("serve", why_tls_files_refused(o.cert, o.cert_key, library),
                              library, error);
    if (!started) {
        message("sealwire serve: %s", error.c_str());
        return kExitFailed;
    }
    std::signal(SIGPIPE, SIG_IGN);  // a peer that has gone must not end the server
    server.log("listening on " + server.listening_on() +
               (o.tls ? " tls" : " plain"));
    // For `send --pin` (or SEALWIRE_TLS_PIN) on the client side.
    if (o.tls) {
        const std::string pin = certificate_pin(o.cert, &error);
        if (pin.empty()) message("sealwire serve: %s", error.c_str());
        else server.log("certificate pin " + pin);
    }
    if (!port_file.empty() && !write_port_file(port_file, server.port())) {
        message("sealwire serve: cannot write %s: %s", port_file.c_str(), std::strerror(errno));
        server.stop();
    }
    server.run();
    message("sealwire serve: stopped after %ld exchanges (%ld failed), %ld log lines dropped",
            server.exchanges(), server.failures(), server.dropped_log_lines());
    return kExitOk;
}

}  // namespace

int run_serve(const ServeOptions &o, const std::string &port_file) {
    hold_standard_descriptors();
    // SIGINT and SIGTERM stay pending for a signalfd that every loop
    // watches, rather than running a handler: blocked here, before any
    // thread starts, so that every thread inherits the mask. A handler runs
    // on whichever thread the kernel picks, and a sanitizer's deferred
    // delivery of it was seen to lose both signals for good.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    const int stop_fd = ::signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (stop_fd < 0 || ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) != 0) {
        message("sealwire serve: cannot take the stop signals: %s", std::strerror(errno));
        if (stop_fd >= 0) ::close(stop_fd);
        return kExitFailed;
    }
    const int rc = serve_until_stopped(o, port_file, stop_fd);
    ::close(stop_fd);
    return rc;
}

int run_packet_gen(const PacketOptions &o) {
    std::string body;
    if (!load(o.input, &body, "packet gen", "body")) return kExitFailed;
    ssl_msg msg{};
    msg.cmd = o.cmd;
    msg.buf = reinterpret_cast<unsigned char *>(body.empty() ? nullptr : &body[0]);
    msg.buf_len = static_cast<int32_t>(body.size());
    msg.extra = o.extra;
    std::vector<unsigned char> packet(body.size() + 128);
    int len = static_cast<int>(packet.size());
    LibraryCall call;
    int rc = ssl_generate_packet(packet.data(), &len, o.key.empty() ? nullptr : o.key.c_str(),
                                 o.aes ? SSL_BODY_AES : SSL_BODY_PLAIN, &msg);
    const LibraryOutput library = call.finish();
    if (rc != SSL_PACKET_OK)
        return report_failure("packet gen", why_packet_gen_failed(rc, body.size()), library,
                              failed_with("ssl_generate_packet", rc));
    print_body(packet.data(), static_cast<size_t>(len), o.hex);
    message("sealwire packet gen: %d bytes, seq %u, body %u bytes", len, be32(&packet[8]),
            be32(&packet[24]));
    return kExitOk;
}

int run_packet_parse(const PacketOptions &o) {
    std::string packet;
    if (!load(o.input, &packet, "packet parse", "packet")) return kExitFailed;
    // A decoded body is never longer than the packet that carried it.
    std::vector<unsigned char> room(packet.size() + 1);
    ssl_msg msg{};
    msg.buf = room.data();
    msg.buf_len = static_cast<int32_t>(room.size());
    LibraryCall call;
    int rc = ssl_parse_packet(reinterpret_cast<const unsigned char *>(packet.data()),
                              static_cast<int>(packet.size()),
                              o.key.empty() ? nullptr : o.key.c_str(), SSL_BODY_PLAIN, &msg);
    const LibraryOutput library = call.finish();
    if (rc != SSL_PACKET_OK)
        return report_failure("packet parse", why_packet_parse_failed(rc, packet, !o.key.empty()),
                              library, failed_with("ssl_parse_packet", rc));
    print_body(msg.buf, static_cast<size_t>(msg.buf_len), o.hex);
    const auto *p = reinterpret_cast<const unsigned char *>(packet.data());
    const std::string md5 = digest_mismatch(p);
    if (!md5.empty())
        message("sealwire packet parse: the packet's digest %s is not the MD5 of its body (%s): "
                "damaged on the way, or the sender does not compute it; the body is shown as it "
                "came",
                printable(std::string(packet, 32 + be32(p + 24), 32)).c_str(), md5.c_str());
    message("sealwire packet parse: cmd %u, extra %u, seq %u, %s, %d bytes of body", msg.cmd,
            msg.extra, be32(p + 8), be32(p + 20) == 0xFFFFFFFFu ? "aes" : "plain",
            msg.buf_len);
    return kExitOk;
}

int run_cipher(const CipherOptions &o) {
    const char *command = o.decrypt ? "dec" : "enc";
    std::string in;
    if (!load(o.input, &in, command, "input")) return kExitFailed;
    const auto *data = reinterpret_cast<const unsigned char *>(in.empty() ? nullptr : in.data());
    const int len = static_cast<int>(in.size());
    unsigned char *out = nullptr;
    int out_len = 0;
    int rc = -1;
    const char *function = "ssl_create_rsa_ctx";
    bool key_read = true;
    LibraryCall call;  // OpenSSL's lines about a key file stay off standard output
    if (o.cipher == "rsa") {
        void *ctx = ssl_create_rsa_ctx(o.pem.c_str(), o.pass ? o.pass->c_str() : nullptr, o.type);
        key_read = ctx != nullptr && ssl_get_rsa_type(ctx) == o.type;
        if (key_read) {
            function = o.decrypt ? "ssl_rsa_decrypt" : "ssl_rsa_encrypt";
            rc = o.decrypt ? ssl_rsa_decrypt(ctx, data, len, &out, &out_len)
                           : ssl_rsa_encrypt(ctx, data, len, &out, &out_len);
        }
        if (ctx) ssl_destory_rsa_ctx(ctx);
    } else if (o.cipher == "des") {
        function = o.decrypt ? "ssl_des_decrypt" : "ssl_des_encrypt";
        rc = o.decrypt ? ssl_des_decrypt(o.key.c_str(), data, len, &out, &out_len)
                       : ssl_des_encrypt(o.key.c_str(), data, len, &out, &out_len);
    } else {
        function = o.decrypt ? "ssl_aes_decrypt" : "ssl_aes_encrypt";
        rc = o.decrypt ? ssl_aes_decrypt(o.key.c_str(), data, len, &out, &out_len)
                       : ssl_aes_encrypt(o.key.c_str(), data, len, &out, &out_len);
    }
    const LibraryOutput library = call.finish();
    LibBuffer hold{out};
    if (!key_read) return report_failure(command, why_rsa_key_failed(o, library), library);
    if (rc != 0)
        return report_failure(command, why_cipher_failed(o, in.size()), library,
                              failed_with(function, rc));
    write_result(out, static_cast<size_t>(out_len));
    return kExitOk;
}

int run_b64(const B64Options &o) {
    std::string in;
    if (!load(o.input, &in, "b64", "input")) return kExitFailed;
    // The exports refuse zero lengths; the Base64 of nothing is nothing.
    if (in.empty()) return kExitOk;
    const char *data = in.empty() ? nullptr : in.data();
    const int len = static_cast<int>(in.size());
    char *out = nullptr;
    int out_len = 0;
    int rc;
    const char *function;
    LibraryCall call;
    if (o.decode) {
        function = o.lines ? "ssl_base64_decode" : "ssl_base64_decodeEx";
        rc = o.lines ? ssl_base64_decode(data, len, &out, &out_len)
                     : ssl_base64_decodeEx(data, len, &out, &out_len);
    } else {
        function = "ssl_base64_encodeEx";
        rc = ssl_base64_encodeEx(data, len, &out, &out_len, o.lines ? 1 : 0);
    }
    const LibraryOutput library = call.finish();
    LibBuffer hold{out};
    if (rc != 0)
        return report_failure("b64",
                              o.decode ? why_b64_failed(o.lines, in)
                                       : Reason{"the Base64 encoding failed", ""},
                              library, failed_with(function, rc));
    if (!o.decode && !o.lines)
        write_stdout(std::string(out, static_cast<size_t>(out_len)) + "\n");  // one line of text
    else
        write_result(out, static_cast<size_t>(out_len));
    return kExitOk;
}

int run_md5(const BodyInput &in) {
    std::string data;
    if (!load(in, &data, "md5", "input")) return kExitFailed;
    // The export refuses zero bytes; their digest is well known.
    if (data.empty()) return write_stdout("d41d8cd98f00b204e9800998ecf8427e\n") ? kExitOk : kExitFailed;
    char digest[33] = {};
    int digest_len = 0;
    LibraryCall call;
    int rc = ssl_md5_digest(reinterpret_cast<const unsigned char *>(data.empty() ? nullptr
                                                                                : data.data()),
                            static_cast<int>(data.size()), digest, &digest_len);
    const LibraryOutput library = call.finish();
    if (rc != 0)
        return report_failure("md5", {"the MD5 digest failed", ""}, library,
                              failed_with("ssl_md5_digest", rc));
    write_stdout(std::string(digest, static_cast<size_t>(digest_len)) + "\n");
    return kExitOk;
}

int run_keygen(int length) {
    std::vector<unsigned char> key(static_cast<size_t>(length));
    LibraryCall call;
    int rc = ssl_generate_key(key.data(), length);
    // A zero byte would end the key string the exports take: it is drawn
    // again (a byte still zero after 16 draws is one in 2^128).
    for (unsigned char &byte : key)
        for (int draw = 0; rc == 0 && byte == 0 && draw < 16; ++draw)
            rc = ssl_generate_key(&byte, 1);
    if (std::find(key.begin(), key.end(), 0) != key.end()) rc = -1;
    const LibraryOutput library = call.finish();
    if (rc != 0)
        return report_failure("keygen", {"no random bytes could be made", ""}, library,
                              failed_with("ssl_generate_key", rc));
    write_stdout(to_hex(key.data(), key.size()) + "\n");
    return kExitOk;
}

}  // namespace tool
