#pragma once

// adb's command line: global options first (`-s SERIAL`, `-P PORT`), then the command.

#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "outcome.hpp"

namespace talvio::phone_sim {

struct Invocation {
    std::optional<std::string> serial;
    std::optional<std::string> server_port;
    std::string command;
    std::vector<std::string> args;
};

// The invocation, or the usage error adb prints for it.
std::variant<Invocation, Outcome> parse_invocation(std::span<const std::string> argv);

}  // namespace talvio::phone_sim
