#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/guarded.hpp"

namespace talvio {

// The phone server's last 20 log lines, kept to explain a failed or ended session.
class ServerLog {
  public:
    static constexpr std::size_t kLines = 20;

    void append(std::string line);
    // The message, followed on new lines by the kept lines that hold "ERROR" or "Exception".
    std::string enrich(const std::string& message);

    // The readers of the server's pipes: each one started is ended once its pipe is read out.
    void reader_started();
    void reader_ended();
    // Waits until every reader has read its pipe to the end, at most `wait`; true when they have.
    bool wait_read_out(std::chrono::milliseconds wait);

  private:
    Guarded<std::deque<std::string>> lines_{"server log lock poisoned"};
    std::mutex readers_mutex_;
    std::condition_variable readers_changed_;
    int readers_ = 0;
};

// Cuts a child's output into lines as it arrives: "\n" ends a line and a "\r" before it goes,
// bytes that are not UTF-8 become U+FFFD, and a line keeps at most its first kMaxLine bytes.
class LineSplitter {
  public:
    static constexpr std::size_t kMaxLine = 64 * 1024;
    using Deliver = std::function<void(std::string line)>;

    void feed(std::string_view bytes, const Deliver& deliver);
    // The last line, when the output ended without a line feed.
    void finish(const Deliver& deliver);

  private:
    std::string pending_;
    bool cut_ = false;  // the rest of an overlong line is being dropped
};

// Starts one detached reader per pipe (either may be -1) that echoes each line to standard error
// as "[server] <line>" and keeps it in the log. The readers own the descriptors and end with them.
std::shared_ptr<ServerLog> start_server_log(int stdout_fd, int stderr_fd);

}  // namespace talvio
