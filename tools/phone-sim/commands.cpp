/*
 * Finds the handler for a command word in a table and puts any server start notices before the
 * handler's own stderr. A handler here that needs the server calls reach_server first and returns
 * its failure unchanged; only then does it look for a device, so a server failure is reported
 * ahead of a device error. Commands that the scenario lets hang are caught before the lookup.
 */
#include "commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string_view>

#include "adb_server.hpp"
#include "caller.hpp"
#include "device_side.hpp"
#include "features.hpp"
#include "install.hpp"
#include "listing.hpp"
#include "phone_files.hpp"
#include "shell.hpp"
#include "sim_command.hpp"
#include "transports.hpp"
#include "wireless.hpp"

namespace talvio::phone_sim {
namespace {

using Command = Outcome (*)(const Invocation&, Context&);

Outcome start_server(const Invocation&, Context& context) {
    if (auto down = reach_server(context, {"error: cannot connect to daemon", false, 255}))
        return *down;
    return {};
}

Outcome kill_server_command(const Invocation&, Context& context) {
    return kill_server(context);
}

// Arguments are checked first, so a usage error does not use up one of the scenario's planned
// failures.
Outcome devices(const Invocation& invocation, Context& context) {
    bool long_form = false;
    for (const auto& arg : invocation.args) {
        if (arg != "-l") return failure("adb: usage: adb devices [-l]\n");
        long_form = true;
    }
    const ServerFailureStyle style{"adb: failed to check server version: cannot connect to daemon"};
    // The count lives in the saved state because each call is a new process. With
    // devices_daemon_notices at 2, the first two calls fail and raise the count to 1 and 2; the
    // third finds 2 < 2 false and goes on to reach_server, which has to start the server.
    if (context.state.devices_failures < context.scenario.devices_daemon_notices) {
        ++context.state.devices_failures;
        // The server did not come up, so the next command has to start it.
        context.state.daemon_running = false;
        return server_start_failure(context, style, "");
    }
    if (auto down = reach_server(context, style)) return *down;
    return answer(device_listing(transports(context.scenario, context.state), long_form));
}

Outcome forward(const Invocation& invocation, Context& context) {
    const auto& args = invocation.args;
    const ServerFailureStyle style{"adb: error: cannot connect to daemon"};
    // Listing covers all devices, so it is answered before a transport is selected and works with
    // no phone attached.
    if (args.size() == 1 && args[0] == "--list") {
        if (auto down = reach_server(context, style)) return *down;
        return list_forwards(context);
    }
    bool remove = !args.empty() && args[0] == "--remove";
    bool no_rebind = !args.empty() && args[0] == "--no-rebind";
    // The sizes include the option itself: `--remove LOCAL` is 2, `--no-rebind LOCAL REMOTE` is 3
    // and plain `LOCAL REMOTE` is 2.
    if (remove && args.size() != 2) return failure("adb: --remove takes one argument\n");
    if (no_rebind && args.size() != 3) return failure("adb: --no-rebind takes two arguments\n");
    if (!remove && !no_rebind && args.size() != 2)
        return failure("adb: forward takes two arguments\n");

    if (auto down = reach_server(context, style)) return *down;
    auto transport = select_transport(context, invocation.serial);
    if (!transport) return failure(fmt::format("adb: error: {}\n", transport.error()));
    if (remove) return remove_forward(context, *transport, args[1]);
    size_t first = no_rebind ? 1 : 0;
    return add_forward(context, *transport, args[first], args[first + 1], no_rebind);
}

const std::map<std::string_view, Command> kCommands = {
    {"start-server", start_server},
    {"kill-server", kill_server_command},
    {"devices", devices},
    {"connect", connect},
    {"disconnect", disconnect},
    {"tcpip", tcpip},
    {"shell", shell},
    {"push", push},
    {"features", features},
    {"install", install},
    {"forward", forward},
    {"sim", sim_command},  // the simulator's own, see sim_command.hpp
};

// Answers nothing until ended; a caller that went away without ending it ends it too.
Outcome never_answer() {
    // The wait is put in `then` so that it happens after the state lock is released; waiting here
    // would block the other simulated adb calls on the same folder.
    Outcome outcome;
    outcome.then = [] {
        wait_until_caller_gone();
        return 1;
    };
    return outcome;
}

}  // namespace

Outcome run_command(const Invocation& invocation, Context& context) {
    const auto& hangs = context.scenario.hangs;
    // Checked before the table, so a hanging command leaves the state unchanged, and a word the
    // table lacks can hang too.
    if (std::find(hangs.begin(), hangs.end(), invocation.command) != hangs.end())
        return never_answer();
    auto found = kCommands.find(invocation.command);
    Outcome outcome = found == kCommands.end()
                          ? failure(fmt::format("adb: unknown command {}\n", invocation.command))
                          : found->second(invocation, context);
    // Added for failures as well: a command that started the server and then found no device shows
    // the notices first and its error after them.
    outcome.err = context.notices + outcome.err;
    return outcome;
}

}  // namespace talvio::phone_sim
