#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace talvio {

enum class UserFolder { Pictures, Videos, Downloads };

// The user's media folder of that kind, or an error text when the platform cannot tell.
// On Linux: the XDG user-dirs entry (an entry that is the home folder itself means the folder is
// switched off), else the usual folder under the home folder.
std::expected<std::filesystem::path, std::string> user_folder(UserFolder kind);

// Entries of an XDG user-dirs.dirs file ("XDG_PICTURES_DIR" -> path), with $HOME expanded.
// Lines that are not simple assignments of a quoted value are skipped, as xdg-user-dirs does.
std::map<std::string, std::filesystem::path> parse_user_dirs(std::string_view text,
                                                             const std::filesystem::path& home);

}  // namespace talvio
