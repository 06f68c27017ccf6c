#pragma once

// Live processes by their command line (as `pgrep -f` finds them), and waiting for a condition.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace talvio::sim_testing {

// A file of /proc, or "" when its process is gone (reading one that ends meanwhile fails).
std::string read_proc_file(const std::string& path);

// Processes other than this one whose command line contains `text`; zombies have none.
std::vector<pid_t> processes_mentioning(const std::string& text);

bool process_alive(pid_t pid);

// Checks every 20 ms until the condition holds; false when the deadline passed first.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline);

}  // namespace talvio::sim_testing
