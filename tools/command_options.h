// The options of each subcommand: one option function a subcommand, which
// adds the subcommand with its options and returns the Command that checks
// what CLI11 cannot and then calls the subcommand's run_ function.
#pragma once

#include <CLI/CLI.hpp>

#include <memory>
#include <vector>

namespace tool {

class Command {
public:
    virtual ~Command() = default;
    CLI::App *app() const { return app_; }
    // After parsing, when given: the checks CLI11 cannot express (throws
    // UsageError), then the warnings about what was given.
    virtual void check() {}
    // Before ssl_init: the library settings the options make.
    virtual void configure() {}
    virtual int run() = 0;

protected:
    CLI::App *app_ = nullptr;
};

using CommandPtr = std::unique_ptr<Command>;

CommandPtr send_command(CLI::App &app);
CommandPtr serve_command(CLI::App &app);
// packet gen and packet parse, under `packet`.
CommandPtr packet_gen_command(CLI::App &packet);
CommandPtr packet_parse_command(CLI::App &packet);
// enc and dec.
CommandPtr cipher_command(CLI::App &app, bool decrypt);
CommandPtr b64_command(CLI::App &app);
CommandPtr md5_command(CLI::App &app);
CommandPtr keygen_command(CLI::App &app);
CommandPtr demo_command(CLI::App &app);
CommandPtr pin_command(CLI::App &app);
CommandPtr cert_command(CLI::App &app);

}  // namespace tool
