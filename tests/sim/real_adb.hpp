#pragma once

// Debian's real adb (Android Debug Bridge 29), run with no phone attached so the stand-in's
// answers can be compared with it. Each instance has its own HOME, temp folder and server
// port; its server is killed and waited for at the end.

#include <filesystem>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "temp_dir.hpp"

namespace talvio::sim_testing {

class RealAdb {
  public:
    // The server will use `port`; nothing is started until a command needs it.
    explicit RealAdb(int port);
    ~RealAdb();
    RealAdb(const RealAdb&) = delete;
    RealAdb& operator=(const RealAdb&) = delete;

    ChildResult run(const std::vector<std::string>& args) const;
    int port() const { return port_; }
    // HOME and TMPDIR of the real adb; its server log lands here.
    std::filesystem::path home() const { return home_.path(); }

  private:
    TempDir home_{"real-adb"};
    int port_;
};

}  // namespace talvio::sim_testing
