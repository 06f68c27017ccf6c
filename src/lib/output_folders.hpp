#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "lib/user_folders.hpp"

namespace talvio {

// Talvio's folder inside the user's media folder of that kind (Downloads when the media folder is
// unknown), created on every call, since the user may have removed it meanwhile.
std::expected<std::filesystem::path, std::string> output_folder(UserFolder primary);

inline std::expected<std::filesystem::path, std::string> screenshot_folder() {
    return output_folder(UserFolder::Pictures);
}
inline std::expected<std::filesystem::path, std::string> recording_folder() {
    return output_folder(UserFolder::Videos);
}

// "Screenshot-<ms since 1970>.png"; 0 for a clock before 1970.
std::string screenshot_name(std::chrono::system_clock::time_point now);

// Writes the bytes as a new screenshot and returns its full path.
std::expected<std::filesystem::path, std::string> save_screenshot(
    std::span<const std::uint8_t> png, std::chrono::system_clock::time_point now);

// Creates or replaces the file with exactly these bytes; the error is the system's own text.
std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::span<const std::uint8_t> bytes);

// A path as text for the page: UTF-8, with anything undecodable replaced.
std::string path_text(const std::filesystem::path& path);

}  // namespace talvio
