#pragma once

// The simulated adb server's life: the notices when a command has to start it, and the
// failures when it cannot start.

#include <optional>
#include <string>

#include "context.hpp"
#include "outcome.hpp"

namespace talvio::phone_sim {

// How a command reports that it cannot reach the server; adb words this per command.
struct ServerFailureStyle {
    std::string last_line;  // e.g. "error: cannot connect to daemon"
    bool on_stdout = false;
    int exit_code = 1;
};

// Starts the server if it is not running (adding adb's notices to context.notices), or
// returns the failure when it cannot start.
std::optional<Outcome> reach_server(Context& context, const ServerFailureStyle& style);

// adb's output when the server it launched never answered.
Outcome server_start_failure(const Context& context, const ServerFailureStyle& style,
                             const std::string& reason);

Outcome kill_server(Context& context);

}  // namespace talvio::phone_sim
