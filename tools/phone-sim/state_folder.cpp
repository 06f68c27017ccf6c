/*
 * Guards the simulator's folder with a file lock and reads and writes the files in it. The
 * constructor returns holding the lock, which lasts until unlock or destruction. The other methods
 * do not check for it, so loading, changing and saving the state has to happen before unlock.
 */
#include "state_folder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace talvio::phone_sim {
namespace {

// Reads errno, so it must run before another call can change it.
[[noreturn]] void fail_errno(const std::string& what, const std::filesystem::path& path) {
    throw std::runtime_error(fmt::format("{} {}: {}", what, path.string(), std::strerror(errno)));
}

}  // namespace

StateFolder::StateFolder(std::filesystem::path dir) : dir_(std::move(dir)) {
    if (!std::filesystem::is_directory(dir_))
        throw std::runtime_error(fmt::format("state folder {} does not exist", dir_.string()));
    auto lock_path = dir_ / "lock";
    // Close-on-exec: a device-side process started later must not keep the lock alive.
    lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_fd_ < 0) fail_errno("cannot open", lock_path);
    // flock blocks while another process holds the lock. A signal can end the wait early with
    // EINTR, and then the wait starts again.
    while (::flock(lock_fd_, LOCK_EX) != 0) {
        if (errno != EINTR) fail_errno("cannot lock", lock_path);
    }
}

StateFolder::~StateFolder() {
    unlock();
}

void StateFolder::unlock() {
    // Makes a second call harmless: the destructor also runs after an explicit unlock, and closing
    // the same number twice could hit a descriptor opened since.
    if (lock_fd_ < 0) return;
    ::close(lock_fd_);  // releases the flock
    lock_fd_ = -1;
}

void StateFolder::record_call(const std::vector<std::string>& args) const {
    std::string line = nlohmann::json{{"args", args}, {"pid", ::getpid()}}.dump() + "\n";
    auto path = dir_ / "calls.jsonl";
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) fail_errno("cannot open", path);
    // The line goes out in one write to a descriptor opened with O_APPEND, so it lands at the end
    // of the file as it then is. A short write counts as a failure.
    ssize_t written = ::write(fd, line.data(), line.size());
    // close may overwrite errno, which the error text below needs.
    int saved = errno;
    ::close(fd);
    errno = saved;
    if (written != static_cast<ssize_t>(line.size())) fail_errno("cannot write", path);
}

std::optional<SimState> StateFolder::load_state() const {
    std::ifstream in(dir_ / "state.json");
    // A file that cannot be opened gives nullopt, as before the first save, while one that opens
    // with bad contents throws.
    if (!in) return std::nullopt;
    try {
        return state_from_json(nlohmann::json::parse(in));
    } catch (const nlohmann::json::exception& error) {
        // Rethrown with the path, so that callers see the same exception type as for the folder's
        // other failures.
        throw std::runtime_error(
            fmt::format("{}: {}", (dir_ / "state.json").string(), error.what()));
    }
}

void StateFolder::save_state(const SimState& state) const {
    // Through a temporary file: a reader never sees half a document.
    auto final_path = dir_ / "state.json";
    // The name is fixed, so two writers at once would share the file; the lock keeps them apart.
    // The inner block closes the stream before the rename.
    auto temp_path = dir_ / "state.json.tmp";
    {
        std::ofstream out(temp_path, std::ios::trunc);
        out << state_to_json(state).dump(2) << "\n";
        if (!out) fail_errno("cannot write", temp_path);
    }
    // Both names are in one folder, so the rename replaces the old state in a single step.
    std::filesystem::rename(temp_path, final_path);
}

}  // namespace talvio::phone_sim
