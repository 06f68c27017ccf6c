#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace talvio {

// The file stem for a recording name: every character that is neither a Unicode letter or number
// nor one of " -_.()" becomes "_", white space is trimmed, leading full stops go; "Recording"
// when nothing is left. The result cannot leave the recordings folder.
std::string clean_recording_name(std::string_view name);

// The n-th file (from 1) of the recording at `base`: "<stem>.mov", "<stem> (n).mov" from the
// second on, and "<stem> (n-k).mov" with k = 2, 3, ... while `exists` says the name is taken.
std::filesystem::path recording_file_path(
    const std::filesystem::path& base, std::uint32_t n,
    const std::function<bool(const std::filesystem::path&)>& exists);

// Whether anything, even a dangling link, has that name.
bool path_taken(const std::filesystem::path& path);

}  // namespace talvio
