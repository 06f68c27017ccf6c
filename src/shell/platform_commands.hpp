#pragma once

#include <set>
#include <string>
#include <vector>

#include "lib/command_registry.hpp"
#include "shell/platform.hpp"

namespace talvio {

// Registers the window and desktop operations as bridge commands named "<area>:<operation>".
void add_platform_commands(CommandRegistry& registry, Platform& platform);

// [{window, serial}, …]: what the page is told of the mirror windows.
Json mirror_windows_json(const std::vector<MirrorWindow>& windows);

// Every command the page may call: the back end's own and the allowed platform operations.
std::set<std::string> page_permissions(const CommandRegistry& registry);

}  // namespace talvio
