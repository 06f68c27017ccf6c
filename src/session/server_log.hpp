#pragma once

#include <deque>
#include <memory>
#include <string>

#include "lib/guarded.hpp"

namespace talvio {

// The phone server's last 20 log lines, kept to explain a failed or ended session.
class ServerLog {
  public:
    static constexpr std::size_t kLines = 20;

    void append(std::string line);
    // The message, followed on new lines by the kept lines that hold "ERROR" or "Exception".
    std::string enrich(const std::string& message);

  private:
    Guarded<std::deque<std::string>> lines_{"server log lock poisoned"};
};

// Starts one detached reader per pipe (either may be -1) that echoes each line to standard error
// as "[server] <line>" and keeps it in the log. The readers own the descriptors and end with them.
std::shared_ptr<ServerLog> start_server_log(int stdout_fd, int stderr_fd);

}  // namespace talvio
