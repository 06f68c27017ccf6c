#pragma once

#include <functional>

#include "lib/command_registry.hpp"
#include "update/update_service.hpp"

namespace talvio {

// The updater and the process operations as bridge commands: "updater:check",
// "updater:download_and_install" and "process:restart" (which calls `restart`).
void add_update_commands(CommandRegistry& registry, UpdateService& updater,
                         std::function<void()> restart);

}  // namespace talvio
