#pragma once

// The built stand-in `adb` with a simulator folder of its own.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "temp_dir.hpp"

namespace talvio::sim_testing {

// $TALVIO_SIM_ADB, else the path the build compiled in.
std::filesystem::path stand_in_path();

class StandIn {
  public:
    explicit StandIn(const nlohmann::json& scenario = nlohmann::json::object());

    void write_scenario(const nlohmann::json& scenario) const;
    void write_scenario_text(const std::string& text) const;

    ChildResult run(const std::vector<std::string>& args, const EnvChanges& extra = {},
                    const ChildInput& input = {}) const;
    Child spawn(const std::vector<std::string>& args, const EnvChanges& extra = {},
                const ChildInput& input = {}) const;

    // Every line of calls.jsonl, parsed.
    std::vector<nlohmann::json> calls() const;
    std::filesystem::path sim_dir() const { return root_.path() / "sim"; }
    std::filesystem::path scratch() const { return root_.path() / "home"; }
    // What the stand-in runs with: its folder, a HOME of its own, no adb variables of ours.
    EnvChanges env(const EnvChanges& extra = {}) const;

  private:
    TempDir root_{"phone-sim"};
};

}  // namespace talvio::sim_testing
