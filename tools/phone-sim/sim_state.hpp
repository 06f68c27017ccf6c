#pragma once

// What the simulated adb server and phones remember between invocations; kept in
// $TALVIO_SIM_DIR/state.json and changed only under the folder's lock.

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "scenario.hpp"

namespace talvio::phone_sim {

// A TCP transport made by `adb connect`.
struct Connection {
    std::string address;  // host:port, also its serial
    std::string phone;    // serial of the phone listening there; empty when nobody answers
    int transport_id = 0;
};

struct SimState {
    bool daemon_running = true;
    int devices_failures = 0;  // `devices` runs failed so far for devicesDaemonNotices
    int next_transport_id = 1;
    std::vector<Connection> connections;
    // Addresses a phone started listening on through `tcpip`, by phone serial.
    std::map<std::string, std::vector<std::string>> listening;
    // Serials of phones that dropped off in the middle of a copy.
    std::vector<std::string> gone;
};

SimState initial_state(const Scenario& scenario);

nlohmann::json state_to_json(const SimState& state);
// Throws nlohmann::json::exception on a malformed document.
SimState state_from_json(const nlohmann::json& json);

}  // namespace talvio::phone_sim
