// sealwire: one command for trying exchanges, serving as a peer, and
// checking a peer's bytes, built on the library's exported functions.
#include "cli.h"
#include "command_options.h"
#include "common.h"
#include "version.h"

#include <sealwire.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

using namespace tool;

int main(int argc, char **argv) {
    init_message_channel();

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

    std::vector<CommandPtr> commands;
    commands.push_back(send_command(app));
    commands.push_back(serve_command(app));
    auto *packet_app = app.add_subcommand("packet", "Build or take apart one packet.");
    packet_app->require_subcommand(1);
    commands.push_back(packet_gen_command(*packet_app));
    commands.push_back(packet_parse_command(*packet_app));
    commands.push_back(cipher_command(app, false));
    commands.push_back(cipher_command(app, true));
    commands.push_back(b64_command(app));
    commands.push_back(md5_command(app));
    commands.push_back(keygen_command(app));
    commands.push_back(demo_command(app));
    commands.push_back(pin_command(app));
    commands.push_back(cert_command(app));

    Command *given = nullptr;
    try {
        // CLI11 would only say that a command is missing.
        if (argc > 1 && argv[1][0] != '-') {
            const std::vector<std::string> names = subcommand_names(app);
            if (std::find(names.begin(), names.end(), argv[1]) == names.end())
                throw UsageError(std::string("unknown command '") + argv[1] + "'" +
                                 did_you_mean(argv[1], names));
        }
        app.parse(argc, argv);
        for (const CommandPtr &c : commands)
            if (c->app()->parsed()) given = c.get();
        if (given) given->check();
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
    if (!given) return kExitUsage;

    if (quiet) quiet_library_log();
    given->configure();
    ssl_init();
    const int rc = given->run();
    ssl_uninit();
    return rc;
}
