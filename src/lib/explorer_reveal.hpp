#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace talvio {

// Opens the item's folder in Windows' Explorer with the item selected. The shell takes the path as
// it is and says when it failed, where starting `explorer /select,<path>` hands the path to
// Explorer's own command-line rules and never tells whether it worked.
std::expected<void, std::string> reveal_in_explorer(const std::filesystem::path& item);

}  // namespace talvio
