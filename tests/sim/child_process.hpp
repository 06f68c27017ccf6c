#pragma once

// Runs a program as a child with its own environment, an argv vector (never a shell line) and
// a deadline; its output goes to memory files so a server it forks cannot hold a pipe open.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvio::sim_testing {

struct ChildResult {
    int exit_code = -1;  // -1: killed at the deadline or by a signal
    std::string out;
    std::string err;
};

// Variables to set on top of ours; nullopt removes one.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Where a child's standard input comes from: /dev/null unless a file or a pipe is asked for.
struct ChildInput {
    std::filesystem::path file;
    bool pipe = false;  // fed with Child::write_input
};

class Child {
  public:
    Child(const std::vector<std::string>& argv, const EnvChanges& env,
          const ChildInput& input = {});
    ~Child();  // kills and reaps a child nobody waited for
    Child(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child& operator=(Child&&) = delete;

    pid_t pid() const { return pid_; }
    // Writes to the input pipe; false once the child no longer reads it. May run on another
    // thread than wait(). Ignores SIGPIPE in this process.
    bool write_input(std::string_view bytes);
    // The end of input.
    void close_input();
    void kill();
    // Waits for the exit; past the deadline the child is killed and exit_code is -1.
    ChildResult wait(std::chrono::milliseconds deadline = std::chrono::seconds(60));

  private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
};

ChildResult run_child(const std::vector<std::string>& argv, const EnvChanges& env = {});

// Waits for every process that was re-parented to us (see become_subreaper) to end, killing
// those still alive at the deadline. Returns how many had to be killed.
int reap_adopted_children(std::chrono::milliseconds deadline);

// Orphans of our children (like a daemon the real adb forks) become our children, so a test
// can wait for them to end instead of leaving them to init.
void become_subreaper();

}  // namespace talvio::sim_testing
