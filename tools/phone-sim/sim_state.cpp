/*
 * Creates the state a scenario starts with and converts a state to and from JSON. The two
 * conversions mirror each other: one invocation writes what a later one reads, so a field, its key
 * and its type have to change in both together.
 */
#include "sim_state.hpp"

#include <algorithm>

namespace talvio::phone_sim {

using nlohmann::json;

SimState initial_state(const Scenario& scenario) {
    SimState state;
    state.daemon_running = scenario.daemon_running && !scenario.start_server_fails;
    // New connections get ids above those of the scenario's phones: ids 3 and 7 make the next one
    // 8, and no phones make it 1.
    int highest = 0;
    for (const auto& phone : scenario.phones) highest = std::max(highest, phone.transport_id);
    state.next_transport_id = highest + 1;
    return state;
}

json state_to_json(const SimState& state) {
    json connections = json::array();
    for (const auto& c : state.connections) {
        connections.push_back(
            {{"address", c.address}, {"phone", c.phone}, {"transportId", c.transport_id}});
    }
    return {{"daemonRunning", state.daemon_running},
            {"devicesFailures", state.devices_failures},
            {"nextTransportId", state.next_transport_id},
            {"connections", connections},
            {"listening", state.listening},
            {"gone", state.gone}};
}

// at() throws on a missing key and get() on a wrong type, so a document lacking a field is
// rejected, not filled with defaults. The parameter hides the json alias inside this function.
SimState state_from_json(const json& json) {
    SimState state;
    state.daemon_running = json.at("daemonRunning").get<bool>();
    state.devices_failures = json.at("devicesFailures").get<int>();
    state.next_transport_id = json.at("nextTransportId").get<int>();
    for (const auto& c : json.at("connections")) {
        state.connections.push_back({c.at("address").get<std::string>(),
                                     c.at("phone").get<std::string>(),
                                     c.at("transportId").get<int>()});
    }
    state.listening = json.at("listening").get<std::map<std::string, std::vector<std::string>>>();
    state.gone = json.at("gone").get<std::vector<std::string>>();
    return state;
}

}  // namespace talvio::phone_sim
