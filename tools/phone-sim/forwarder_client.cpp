/*
 * Sends one JSON request to the forwarder over its Unix socket and returns the JSON answer. Both
 * entry points go through exchange, whose result has three cases: an error text, an empty optional
 * when there was no answer, or the answer itself. Only ask_forwarder acts on the empty case, by
 * spawning the process and repeating the request until it is answered, the child exits or 20
 * seconds pass.
 */
#include "forwarder_client.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "forwarder/protocol.hpp"
#include "net/sockets.hpp"

extern char** environ;

namespace talvio::phone_sim {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Sends the request on a fresh connection; nullopt when nobody listens or the forwarder went
// away before answering (it may just have ended for being idle).
std::expected<std::optional<json>, std::string> exchange(const fs::path& sim_dir,
                                                         const json& request) {
    auto connection = connect_unix_path(forwarder_socket(sim_dir));
    if (!connection) {
        int error = connection.error();
        // ENOENT means the socket file does not exist; ECONNREFUSED means the file is there but no
        // process listens on it. Both count as not running, and other errors are reported.
        if (error == ENOENT || error == ECONNREFUSED) return std::optional<json>();
        return std::unexpected(
            fmt::format("cannot reach the phone simulator's forwarder: {}", std::strerror(error)));
    }
    if (!write_all(connection->get(), request.dump() + "\n")) return std::optional<json>();
    // A timeout looks the same as a closed connection here: read_line gives nullopt for both.
    auto line = read_line(connection->get(), std::chrono::seconds(30));
    if (!line) return std::optional<json>();
    try {
        return std::optional<json>(json::parse(*line));
    } catch (const json::exception& error) {
        return std::unexpected(
            fmt::format("the phone simulator's forwarder answered '{}': {}", *line, error.what()));
    }
}

std::expected<pid_t, std::string> spawn_forwarder(const fs::path& sim_dir,
                                                  std::chrono::milliseconds idle_limit) {
    std::error_code error;
    // The symlink gives this executable's own path, so the program is found whatever the working
    // directory or PATH.
    auto program = fs::read_symlink("/proc/self/exe", error).parent_path() / "phone-sim-forwarder";
    if (error) return std::unexpected("cannot find the phone simulator's forwarder");
    auto log = forwarder_log(sim_dir);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child performs these actions in the order added: stdout must be the log before it is
    // duplicated onto stderr.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // Our caller's pipes must not stay open in a process that outlives us.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A new session detaches the child from the caller's terminal, so an interrupt typed there
    // does not reach it.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    // argv needs writable char pointers, so these strings are named locals that stay alive across
    // the spawn call.
    std::string path = program.string(), dir = sim_dir.string(),
                idle = std::to_string(idle_limit.count());
    char* argv[] = {path.data(), dir.data(), idle.data(), nullptr};
    pid_t pid = -1;
    // posix_spawn returns the error number itself, hence strerror(failed) below and not errno.
    int failed = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0)
        return std::unexpected(fmt::format("cannot start {}: {}", path, std::strerror(failed)));
    return pid;
}

}  // namespace

std::expected<std::optional<json>, std::string> ask_running_forwarder(const fs::path& sim_dir,
                                                                      const json& request) {
    return exchange(sim_dir, request);
}

std::expected<json, std::string> ask_forwarder(const fs::path& sim_dir, const json& request,
                                               std::chrono::milliseconds idle_limit) {
    auto answer = exchange(sim_dir, request);
    if (!answer) return std::unexpected(answer.error());
    if (*answer) return **answer;
    // Commands hold the simulator's lock, so no other adb starts one meanwhile.
    auto pid = spawn_forwarder(sim_dir, idle_limit);
    if (!pid) return std::unexpected(pid.error());
    auto until = Clock::now() + std::chrono::seconds(20);
    // The child needs time to create its socket, so the request is retried every 10 ms; an attempt
    // that finds nobody listening has delivered nothing.
    while (Clock::now() < until) {
        answer = exchange(sim_dir, request);
        if (!answer) return std::unexpected(answer.error());
        if (*answer) return **answer;
        // WNOHANG returns 0 while the child runs and its pid once it has exited, so a failed start
        // ends the wait early.
        if (::waitpid(*pid, nullptr, WNOHANG) == *pid) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::unexpected(fmt::format("the phone simulator's forwarder did not start; see {}",
                                       forwarder_log(sim_dir).string()));
}

}  // namespace talvio::phone_sim
