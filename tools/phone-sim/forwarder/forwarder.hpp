#pragma once

// The background process that owns forwarded ports, as the adb server does: a listener on
// 127.0.0.1 per forward, a relay per accepted connection. It exits when told to, when it has had
// no forwards and no open relays for its idle time, or when the simulator folder is gone.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "net/unique_fd.hpp"

namespace talvio::phone_sim {

class Forwarder {
  public:
    // Throws std::runtime_error when the control socket cannot be made.
    Forwarder(std::filesystem::path sim_dir, std::chrono::milliseconds idle_limit);
    ~Forwarder();
    Forwarder(const Forwarder&) = delete;
    Forwarder& operator=(const Forwarder&) = delete;

    // Serves until one of the ends above.
    void run();

  private:
    struct Forward {
        std::string serial;
        std::string local;
        std::string remote;
        std::string target;
        UniqueFd listener;
    };

    void serve_request(int control_fd);
    nlohmann::json handle(const nlohmann::json& request);
    nlohmann::json add(const nlohmann::json& request);
    nlohmann::json remove(const std::string& local);
    nlohmann::json list() const;
    bool folder_gone() const;

    std::filesystem::path sim_dir_;
    std::chrono::milliseconds idle_limit_;
    UniqueFd control_;
    ino_t control_inode_ = 0;
    std::vector<Forward> forwards_;
    std::shared_ptr<std::atomic<int>> relays_ = std::make_shared<std::atomic<int>>(0);
    bool quit_ = false;
};

}  // namespace talvio::phone_sim
