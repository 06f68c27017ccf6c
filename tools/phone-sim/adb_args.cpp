/*
 * Splits an adb command line into leading global options, a command and that command's arguments,
 * or returns a failure outcome with the message.
 */
#include "adb_args.hpp"

#include <fmt/format.h>

namespace talvio::phone_sim {

// Expects the words without the program name, as the first one is already read as an option or
// command.
std::variant<Invocation, Outcome> parse_invocation(std::span<const std::string> argv) {
    Invocation invocation;
    size_t i = 0;
    // Stops at the first word without a dash, so a later "-s" stays with the command.
    for (; i < argv.size() && argv[i].starts_with("-"); ++i) {
        const std::string& option = argv[i];
        if (option == "-s" || option == "-P") {
            if (i + 1 >= argv.size())
                return failure(fmt::format("adb: {} requires an argument\n", option));
            // Like adb, a repeated option wins with its last value.
            (option == "-s" ? invocation.serial : invocation.server_port) = argv[++i];
        } else {
            return failure(fmt::format("adb: unknown command {}\n", option));
        }
    }
    if (i >= argv.size())
        return failure("adb: no command given (the phone simulator prints no help)\n");
    invocation.command = argv[i];
    invocation.args.assign(argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end());
    return invocation;
}

}  // namespace talvio::phone_sim
