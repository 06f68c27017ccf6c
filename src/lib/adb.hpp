#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/child_process.hpp"

namespace talvio {

inline constexpr const char* kAdbNotFound =
    "adb was not found. Install Android platform-tools (macOS: `brew install --cask "
    "android-platform-tools`; Windows: `winget install Google.PlatformTools`), or set the ADB "
    "environment variable to its path.";

// A description of an adb child with no arguments yet, or the not-found text.
std::expected<ProcessSpec, std::string> adb_command();

// How long an adb run may take and how much it may print before it is stopped. Listing phones,
// reading routes, forwarding and the like answer within seconds; `adb connect` gives up on an
// unreachable address after about 10 s by itself.
inline constexpr RunLimits kAdbRunLimits{std::chrono::seconds(20), 1024 * 1024};
// Copying the mirroring server to the phone, which takes longest over a slow Wi-Fi link.
inline constexpr RunLimits kAdbPushLimits{std::chrono::seconds(60), 1024 * 1024};

// Runs adb to its end within kAdbPushLimits for a push, kAdbRunLimits otherwise: its standard
// output, or the user's error text.
std::expected<std::string, std::string> run_adb(const std::optional<std::string>& serial,
                                                const std::vector<std::string>& args);
std::expected<std::string, std::string> run_adb_within(const std::optional<std::string>& serial,
                                                       const std::vector<std::string>& args,
                                                       const RunLimits& limits);

// How the commands reach adb; tests may put another runner in its place.
using AdbRunner = std::function<std::expected<std::string, std::string>(
    const std::optional<std::string>& serial, const std::vector<std::string>& args)>;

// Removes a port forward, ignoring the outcome.
void remove_forward(const std::string& serial, std::uint16_t port);
void remove_forward(const AdbRunner& adb, const std::string& serial, std::uint16_t port);

// What adb (or the phone through it) said about a run: its standard error, else its standard
// output, trimmed.
std::string adb_said(const ProcessOutput& output);

// The error text for a finished adb run, or nothing when it succeeded.
std::optional<std::string> adb_failure(const std::vector<std::string>& args,
                                       const ProcessOutput& output, const RunLimits& limits);

}  // namespace talvio
