#pragma once

#include "lib/adb.hpp"
#include "lib/app_state.hpp"
#include "lib/command_registry.hpp"
#include "lib/events.hpp"

namespace talvio {

// What the command bodies reach: the shared state and the outside world they talk to.
struct AppContext {
    AppState& state;
    EventSink& events;
    AdbRunner adb;
};

// Registers the back end's own commands, the contract with the page.
void add_app_commands(CommandRegistry& registry, AppContext& app);

}  // namespace talvio
