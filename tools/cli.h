// Pieces the subcommands' option functions share: the checks of values
// CLI11 cannot express, the key options, and the names offered for a
// mistyped command or option.
#pragma once

#include "commands.h"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tool {

// Thrown by the checks that CLI11 cannot express; handled like its own.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// --file: standard input ('-') or a file that exists.
extern const CLI::Validator kInputFile;
// An empty key would only fail later, deep in the library.
extern const CLI::Validator kNotEmpty;
// Hex of a key: whole bytes, none of them zero (the exports take C strings).
extern const CLI::Validator kKeyHex;
extern const CLI::Validator kDnsName;
// An IPv4 or IPv6 literal; the peer's may carry an IPv6 %scope.
extern const CLI::Validator kPeerAddress;
extern const CLI::Validator kCertAddress;
extern const CLI::Validator kPinText;
// How the head's extra word is made; the same rule for requests and replies.
extern const char kExtraRule[];

// A whole number from lo to hi; a refused value is answered with the
// values that are valid (`note` says what a special one means).
CLI::Validator whole_number(int64_t lo, int64_t hi, const std::string &note = "");
CLI::Option *add_u32(CLI::App *cmd, const char *name, int64_t *value, const char *help);
// --data TEXT or --file F for a body; *data_opt tells later whether --data was given.
void add_body_options(CLI::App *cmd, BodyInput *in, CLI::Option **data_opt, const char *what);
// After parsing: an input given without --data is read from --file or standard input.
void drop_unset_data(const CLI::Option *data_opt, BodyInput *in);

// --key TEXT, --key-hex HEX or SEALWIRE_KEY for one command.
class KeyInput {
public:
    void add(CLI::App *cmd, std::string *key, const std::string &help);
    // The key from an option or from SEALWIRE_KEY (read here rather than
    // by CLI11, so that it never clashes with --key-hex).
    void resolve();
    const std::string &key() const { return *key_; }

private:
    std::string *key_ = nullptr;
    CLI::Option *text_ = nullptr, *hex_ = nullptr;
    std::string hex_value_;
};

// openssl enc warns about a key of the wrong length; so does the tool.
void warn_key_length(const std::string &command, const std::string &key, size_t used,
                     const char *cipher);

// ": did you mean 'NAME'?" when a name of `names` is a slip away from `typed`.
std::string did_you_mean(const std::string &typed, const std::vector<std::string> &names);
std::vector<std::string> subcommand_names(const CLI::App &app);
// The long options of a command and of those above it (--quiet falls through).
std::vector<std::string> option_names(const CLI::App &app);

// The innermost command that was given.
const CLI::App &given_command(const CLI::App &app);
// "sealwire send", "sealwire packet gen": the commands that were given.
std::string command_path(const CLI::App &app);

}  // namespace tool
