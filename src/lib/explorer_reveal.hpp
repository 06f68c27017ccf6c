#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace talvio {

// Opens the item's folder in Windows' Explorer with the item selected. Explorer takes the path as
// it is, where `explorer /select,<path>` would split a name at its commas.
std::expected<void, std::string> reveal_in_explorer(const std::filesystem::path& item);

}  // namespace talvio
