/*
 * Finds and checks processes by reading /proc, and polls conditions for tests that wait on them.
 * Both process queries go through read_proc_file, where an empty result stands for a process that
 * has gone, so one vanishing in the middle of a scan raises no error.
 */
#include "processes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

namespace talvio::sim_testing {

std::string read_proc_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

std::vector<pid_t> processes_mentioning(const std::string& text) {
    std::vector<pid_t> found;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        std::string name = entry.path().filename();
        // Process folders have all-digit names; this also keeps std::stoi from throwing on entries
        // such as "self".
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto pid = static_cast<pid_t>(std::stoi(name));
        if (pid == ::getpid()) continue;
        std::string cmdline = read_proc_file(entry.path() / "cmdline");
        // The kernel separates arguments with NUL bytes; as spaces, `text` can span several
        // arguments.
        for (char& c : cmdline)
            if (c == '\0') c = ' ';
        if (cmdline.find(text) != std::string::npos) found.push_back(pid);
    }
    return found;
}

bool process_alive(pid_t pid) {
    std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name may itself hold ')', so the last one is the anchor: in "12 (a) b) S 1" the
    // state is two characters after it.
    auto close = stat.rfind(')');
    // Gone, or a zombie that only waits to be reaped.
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        // Checked before the deadline, so even a zero deadline gets one try.
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace talvio::sim_testing
