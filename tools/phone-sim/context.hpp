#pragma once

// Everything a command may look at or change; filled once per invocation by main.

#include <filesystem>
#include <optional>
#include <string>

#include "scenario.hpp"
#include "sim_state.hpp"

namespace talvio::phone_sim {

struct Context {
    const Scenario& scenario;
    SimState& state;
    std::filesystem::path sim_dir;              // phones' files live below it
    std::string server_address = "tcp:5037";    // as adb names its server in notices
    std::optional<std::string> android_serial;  // $ANDROID_SERIAL, used without -s
    std::optional<std::string> vendor_keys;     // $ADB_VENDOR_KEYS, quoted by "unauthorized"
    std::filesystem::path log_dir = "/tmp";     // where adb would keep its server log
    int pid = 0;
    int uid = 0;
    std::string notices;  // daemon start notices, put before the command's own stderr
};

}  // namespace talvio::phone_sim
