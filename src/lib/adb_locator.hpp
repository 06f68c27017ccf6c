#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvio {

// Where the search for adb looks: environment variables and folder listings, so that the search
// itself is a pure function of them.
struct LocatorInputs {
    // A variable read as text: absent when unset or not valid Unicode.
    std::function<std::optional<std::string>(const char*)> text_var;
    // A variable as the system stores it: absent only when unset.
    std::function<std::optional<std::string>(const char*)> raw_var;
    // The entries of a folder in the system's listing order; empty when it cannot be listed.
    std::function<std::vector<std::filesystem::path>(const std::filesystem::path&)> list_folder;
    bool windows = false;
};

// Every place adb may be, in the order they are tried.
std::vector<std::filesystem::path> adb_candidates(const LocatorInputs& inputs);

// Splits a PATH value: at ':' on POSIX; on Windows at ';' outside double quotes, quotes dropped.
std::vector<std::string> split_search_path(std::string_view value, bool windows);

// Searches once: concurrent first callers wait for the one search and share its result, and a
// tool that was not found stays not found.
class AdbLocator {
  public:
    AdbLocator(std::function<std::vector<std::filesystem::path>()> candidates,
               std::function<bool(const std::filesystem::path&)> usable)
        : candidates_(std::move(candidates)), usable_(std::move(usable)) {}

    std::optional<std::filesystem::path> locate();

  private:
    std::function<std::vector<std::filesystem::path>()> candidates_;
    std::function<bool(const std::filesystem::path&)> usable_;
    std::once_flag searched_;
    std::optional<std::filesystem::path> found_;
};

// The process's adb, from this process's environment: a user who installs the tool while Talvio
// runs must restart it.
std::optional<std::filesystem::path> locate_adb();

}  // namespace talvio
