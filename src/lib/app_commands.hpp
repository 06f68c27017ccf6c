#pragma once

#include <filesystem>
#include <functional>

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
    std::function<std::expected<ProcessSpec, std::string>()> adb_command;
    std::function<void(const std::string&)> write_clipboard;
    std::filesystem::path server_file;  // the device-side server to copy to phones
};

// Registers the back end's own commands, the contract with the page.
void add_app_commands(CommandRegistry& registry, AppContext& app);

}  // namespace talvio
