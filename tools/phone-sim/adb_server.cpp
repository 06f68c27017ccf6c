#include "adb_server.hpp"

#include <fmt/format.h>

#include "device_side.hpp"

namespace talvio::phone_sim {

constexpr const char* kBindFailure =
    "could not install *smartsocket* listener: Address already in use";

std::optional<Outcome> reach_server(Context& context, const ServerFailureStyle& style) {
    if (context.state.daemon_running) return std::nullopt;
    if (context.scenario.start_server_fails)
        return server_start_failure(context, style, *context.scenario.start_server_fails);
    context.state.daemon_running = true;
    context.notices +=
        fmt::format("* daemon not running; starting now at {}\n* daemon started successfully\n",
                    context.server_address);
    return std::nullopt;
}

Outcome server_start_failure(const Context& context, const ServerFailureStyle& style,
                             const std::string& reason) {
    Outcome outcome;
    // adb quotes its server's startup log here; the reason stands in for it.
    outcome.err = fmt::format(
        "* daemon not running; starting now at {}\n"
        "ADB server didn't ACK\n"
        "Full server startup log: {}\n"
        "Server had pid: {}\n"
        "--- adb starting (pid {}) ---\n"
        "{}\n\n"
        "* failed to start daemon\n",
        context.server_address, (context.log_dir / fmt::format("adb.{}.log", context.uid)).string(),
        context.pid, context.pid, reason.empty() ? kBindFailure : reason);
    (style.on_stdout ? outcome.out : outcome.err) += style.last_line + "\n";
    outcome.exit_code = style.exit_code;
    return outcome;
}

Outcome kill_server(Context& context) {
    // The forwards go with the server; a forwarder left from an earlier run goes too.
    stop_forwarder(context);
    if (!context.state.daemon_running) {
        return {{},
                fmt::format("cannot connect to daemon at {}: Connection refused\n",
                            context.server_address),
                0,
                {}};
    }
    context.state.daemon_running = false;
    // TCP transports belong to the server and go with it.
    context.state.connections.clear();
    return {};
}

}  // namespace talvio::phone_sim
