#pragma once

#include <expected>
#include <set>
#include <string>
#include <string_view>

namespace talvio {

// Whether a dropped file is installed on the phone rather than copied to it.
bool is_apk(std::string_view name);

// The name unchanged when the phone can hold a file of that name, or the reason it cannot.
std::expected<std::string, std::string> check_file_name(std::string_view name);

// `name` when no file in `taken` has it, else the first free "stem (n).ext": the number goes
// before the last extension, and a name that starts with its only dot has none.
std::string free_name(std::string_view name, const std::set<std::string>& taken);

// One word of the phone's shell that reads back as `text`, whatever it holds.
std::string sh_quote(std::string_view text);

}  // namespace talvio
