#pragma once

// The transports the simulated adb server has: one per scenario phone plus one per
// `adb connect`; and how a command picks the one it talks to.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context.hpp"
#include "scenario.hpp"
#include "sim_state.hpp"

namespace talvio::phone_sim {

struct Transport {
    std::string serial;
    std::string state;             // a scenario state word
    const Phone* phone = nullptr;  // the phone behind it; null when nobody answers
    std::string devpath;
    int transport_id = 0;
};

// In the order adb lists them.
std::vector<Transport> transports(const Scenario& scenario, const SimState& state);

// The state as `adb devices` prints it.
std::string state_name(std::string_view state);

// Whether the device has told adb its product, model and device names.
bool has_banner(std::string_view state);

// Whether the device answers shell and tcpip; sideload and rescue modes close such requests.
bool runs_services(std::string_view state);

// The transport for `-s serial` (or $ANDROID_SERIAL, or the only one), ready for commands;
// otherwise adb's error text without its "error: " prefix and without the final newline.
std::expected<Transport, std::string> select_transport(const Context& context,
                                                       const std::optional<std::string>& serial);

}  // namespace talvio::phone_sim
