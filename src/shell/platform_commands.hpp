#pragma once

#include <set>
#include <string>

#include "lib/command_registry.hpp"
#include "shell/platform.hpp"

namespace talvio {

// Registers the window and desktop operations as bridge commands named "<area>:<operation>".
void add_platform_commands(CommandRegistry& registry, Platform& platform);

// Every command the page may call: the back end's own and the allowed platform operations.
std::set<std::string> page_permissions(const CommandRegistry& registry);

}  // namespace talvio
