#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/update_config.hpp"

// What every way of running Talvio does before and after its own part: reading the command line,
// finding its files, and starting again after an update.
namespace talvio {

[[noreturn]] void fatal(const std::string& message);

bool has_flag(int argc, char** argv, std::string_view flag);
std::optional<std::string> flag_value(int argc, char** argv, std::string_view flag);

// The running program's resolved path.
std::filesystem::path program_path(char** argv);

// Where the files that ship with the program are: <program folder>/resources in the build tree,
// <prefix>/share/talvio/resources when installed, or the folder given with --resource-dir (the
// phone simulator's demo and tests use that).
std::filesystem::path resource_dir(int argc, char** argv);

// The build's update settings, or a staging server's given with --update-config FILE.
UpdateConfig update_config(int argc, char** argv);

// What the page needs before it is served: its files, checked to be whole. Runs on a thread
// with a roomy stack.
std::expected<void, std::string> check_page_files();

// Runs `program` with `arguments` (argv[0] first) in place of this process, or starts it beside
// this one where a process cannot be replaced. Returns only when that failed, with the status
// to exit with.
int start_again(const std::filesystem::path& program, std::vector<std::string> arguments);

}  // namespace talvio
