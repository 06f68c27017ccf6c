#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/adb.hpp"
#include "lib/guarded.hpp"
#include "lib/json.hpp"

namespace talvio {

struct DeviceRecord {
    std::string serial;
    std::string state;
    std::optional<std::string> model;
    bool wireless = false;
    std::optional<std::string> hint;
};

// The records of a `devices -l` listing, in its order; lines that do not parse are skipped.
std::vector<DeviceRecord> parse_device_list(std::string_view listing);

// Advice for a phone in that state; none for a ready one.
std::optional<std::string> state_hint(std::string_view state);

Json device_json(const DeviceRecord& device);

// Whether `adb start-server` has succeeded once; process-wide.
Guarded<bool>& adb_start_flag();

// The phones adb sees now. Starts adb's server once (per start flag), and asks a second time when
// the first answer was the server still starting.
std::expected<std::vector<DeviceRecord>, std::string> list_devices(
    const AdbRunner& adb, Guarded<bool>& started = adb_start_flag());

}  // namespace talvio
