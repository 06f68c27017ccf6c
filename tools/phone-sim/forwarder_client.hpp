#pragma once

// The stand-in `adb`'s side of the forwarder (forwarder/protocol.hpp): asks it, starting it first
// when asked to and it is not running. The forwarder is the program phone-sim-forwarder beside
// this executable.

#include <chrono>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace talvio::phone_sim {

// The answer, or nullopt when no forwarder runs; an error text when it cannot be asked.
std::expected<std::optional<nlohmann::json>, std::string> ask_running_forwarder(
    const std::filesystem::path& sim_dir, const nlohmann::json& request);

// Starts the forwarder if needed (with the idle time it keeps running without forwards).
std::expected<nlohmann::json, std::string> ask_forwarder(const std::filesystem::path& sim_dir,
                                                         const nlohmann::json& request,
                                                         std::chrono::milliseconds idle_limit);

}  // namespace talvio::phone_sim
