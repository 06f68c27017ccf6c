#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "lib/adb.hpp"

namespace talvio {

// Copies the server to the phone unless the copy there already has the same size.
std::expected<void, std::string> deploy_server(const AdbRunner& adb, const std::string& serial,
                                               const std::filesystem::path& server_file);

// The size the phone reports for its copy, when the answer is a plain decimal number.
std::optional<std::uint64_t> parse_remote_size(std::string_view answer);

}  // namespace talvio
