#pragma once

#include <filesystem>

#include "lib/app_commands.hpp"
#include "lib/command_registry.hpp"

namespace talvio {

// The largest piece of a file one call carries; the page sends pieces of this size.
inline constexpr std::size_t kFileChunkSize = 1024 * 1024;

// Where APKs wait on this computer until adb installs them: a folder of the user's cache.
std::filesystem::path apk_staging_folder();

// Registers the commands that send files from the page to a phone.
void add_transfer_commands(CommandRegistry& registry, AppContext& app);

}  // namespace talvio
