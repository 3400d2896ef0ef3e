// The subcommands of the sealwire command. Each returns the exit code.
#pragma once

#include "serve.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tool {

struct BodyInput {
    std::optional<std::string> data;  // --data TEXT
    std::string file;                 // --file F ("" or "-": standard input)
};

struct SendOptions {
    std::string ip;
    int port = 0;
    bool tls = false;
    bool aes = false;
    std::string key;
    uint32_t cmd = 0;
    uint32_t extra = 0;
    int timeout_ms = 3000;
    BodyInput body;
    bool hex = false;
    bool json = false;  // one JSON object on standard output instead of the body
    // How the TLS server is checked ("" / empty: as the environment says).
    std::string verify;
    std::string ca_file;
    std::vector<std::string> pins;
    // The host's own certificate and key ("": as the environment says).
    std::string client_cert;
    std::string client_key;
    // What the library said of an option it refused (set_server_check).
    std::string setting_error;
};

struct PacketOptions {
    bool aes = false;
    std::string key;
    uint32_t cmd = 0;
    uint32_t extra = 0;
    BodyInput input;
    bool hex = false;
};

struct CipherOptions {
    bool decrypt = false;
    std::string cipher;  // aes, des, rsa
    std::string key;
    std::string pem;
    int type = 0;
    std::optional<std::string> pass;
    BodyInput input;
};

struct B64Options {
    bool decode = false;
    bool lines = false;
    BodyInput input;
};

// Sets the library's server check from --verify, --ca and --pin, and the
// host's certificate from --client-cert and --client-key, through
// ssl_set_option; before ssl_init. A value the library refuses leaves its
// detail text in o->setting_error.
void set_server_check(SendOptions &o);
int run_send(const SendOptions &o);
int run_serve(const ServeOptions &o, const std::string &port_file);
int run_packet_gen(const PacketOptions &o);
int run_packet_parse(const PacketOptions &o);
int run_cipher(const CipherOptions &o);
int run_b64(const B64Options &o);
int run_md5(const BodyInput &in);
int run_keygen(int length);
int run_demo();

}  // namespace tool
