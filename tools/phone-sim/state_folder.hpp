#pragma once

// The simulator's folder ($TALVIO_SIM_DIR): scenario.json from the test, state.json and
// calls.jsonl from us. One invocation at a time holds its lock, so parallel adb calls (Talvio
// polls `devices` while other commands run) see and leave consistent state.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sim_state.hpp"

namespace talvio::phone_sim {

class StateFolder {
  public:
    // Waits for the exclusive lock. Throws std::runtime_error when the folder is unusable.
    explicit StateFolder(std::filesystem::path dir);
    ~StateFolder();
    StateFolder(const StateFolder&) = delete;
    StateFolder& operator=(const StateFolder&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path scenario_file() const { return dir_ / "scenario.json"; }

    // Appends {"args": [...], "pid": N} to calls.jsonl.
    void record_call(const std::vector<std::string>& args) const;
    std::optional<SimState> load_state() const;
    void save_state(const SimState& state) const;
    // Lets other invocations in, e.g. before a long-running device-side process.
    void unlock();

  private:
    std::filesystem::path dir_;
    int lock_fd_ = -1;
};

}  // namespace talvio::phone_sim
