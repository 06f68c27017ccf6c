#pragma once

// A phone's files, kept below $TALVIO_SIM_DIR/phone-<serial>/: `adb push` writes there and
// `shell stat` reads there (the other shell commands on files are in file_commands.hpp).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "adb_args.hpp"
#include "context.hpp"
#include "outcome.hpp"
#include "transports.hpp"

namespace talvio::phone_sim {

// The phone's folder below the simulator folder.
std::filesystem::path phone_folder(const std::filesystem::path& sim_dir, std::string_view serial);

// The phone's folder, made (with an empty /sdcard/Download, as every phone has) if it is not
// there yet.
std::filesystem::path prepare_phone_folder(const std::filesystem::path& sim_dir,
                                           std::string_view serial);

// Where a path on the phone is kept. Paths resolve from the phone's root, so "../.." cannot
// leave the phone's folder.
std::filesystem::path phone_file(const std::filesystem::path& sim_dir, std::string_view serial,
                                 std::string_view device_path);

Outcome push(const Invocation& invocation, Context& context);

// The line adb 29 ends a push with, for the time it took.
std::string push_report(const std::string& local, std::uintmax_t bytes,
                        std::chrono::steady_clock::duration took);

// `stat -c %s FILE`, as the phone's toybox answers it.
Outcome stat_size(const Context& context, const Transport& transport,
                  std::span<const std::string> words);

}  // namespace talvio::phone_sim
