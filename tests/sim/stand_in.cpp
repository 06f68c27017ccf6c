#include "stand_in.hpp"

#include <cstdlib>
#include <fstream>

namespace talvio::sim_testing {

std::filesystem::path stand_in_path() {
    // A variable that is set but empty counts as unset.
    if (const char* path = std::getenv("TALVIO_SIM_ADB"); path && *path) return path;
    return TALVIO_SIM_ADB;
}

StandIn::StandIn(const nlohmann::json& scenario) {
    // The folders come first because ofstream does not create them.
    std::filesystem::create_directories(sim_dir());
    std::filesystem::create_directories(scratch());
    write_scenario(scenario);
}

void StandIn::write_scenario(const nlohmann::json& scenario) const {
    write_scenario_text(scenario.dump(2));
}

void StandIn::write_scenario_text(const std::string& text) const {
    // The temporary stream closes at the end of the statement, so the text is written out before a
    // child starts.
    std::ofstream(sim_dir() / "scenario.json", std::ios::trunc) << text;
}

EnvChanges StandIn::env(const EnvChanges& extra) const {
    // A null value removes the variable from the child's environment.
    EnvChanges env{
        {"TALVIO_SIM_DIR", sim_dir().string()}, {"HOME", scratch().string()},
        {"TMPDIR", scratch().string()},         {"ANDROID_ADB_SERVER_PORT", std::nullopt},
        {"ANDROID_SERIAL", std::nullopt},       {"ADB_VENDOR_KEYS", std::nullopt}};
    // Applied last, so a test can replace or remove even TALVIO_SIM_DIR.
    for (const auto& [name, value] : extra) env[name] = value;
    return env;
}

Child StandIn::spawn(const std::vector<std::string>& args, const EnvChanges& extra,
                     const ChildInput& input) const {
    std::vector<std::string> argv{stand_in_path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return Child(argv, env(extra), input);
}

ChildResult StandIn::run(const std::vector<std::string>& args, const EnvChanges& extra,
                         const ChildInput& input) const {
    return spawn(args, extra, input).wait();
}

std::vector<nlohmann::json> StandIn::calls() const {
    std::vector<nlohmann::json> calls;
    // With no log file yet the loop does not run and the list is empty.
    std::ifstream in(sim_dir() / "calls.jsonl");
    for (std::string line; std::getline(in, line);) calls.push_back(nlohmann::json::parse(line));
    return calls;
}

}  // namespace talvio::sim_testing
