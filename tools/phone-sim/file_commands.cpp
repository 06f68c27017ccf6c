/*
 * Plays the phone's cat, ls, mv and rm on real files below the simulator's folder, with phone_file
 * mapping the phone's paths for the last three. Those three finish at once, under the state lock,
 * and return their text. Copying lasts as long as standard input does, so its limits are worked
 * out first and the copy itself runs in Outcome::then, after the lock is released. If the phone
 * drops off during the copy, drop_phone opens the state folder again to record it.
 */
#include "file_commands.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "caller.hpp"
#include "phone_files.hpp"
#include "state_folder.hpp"

namespace talvio::phone_sim {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kChunk = 64 * 1024;

Outcome unsupported(std::string_view usage) {
    return failure(fmt::format("adb: the phone simulator answers only {}\n", usage));
}

// Bytes the files below the phone's /sdcard take.
std::int64_t sdcard_use(const fs::path& folder) {
    // A phone without an sdcard folder sets the error code, which ends the loop at once and gives
    // 0 instead of an exception.
    std::int64_t total = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder / "sdcard", error), end; !error && it != end;
         it.increment(error)) {
        if (it->is_regular_file(error)) total += static_cast<std::int64_t>(it->file_size(error));
    }
    return total;
}

struct CopyLimits {
    std::int64_t bytes_per_second = 0;  // 0: no limit
    std::optional<std::int64_t> room;   // free storage left
    // Bytes written after which the phone drops off; unset means it stays.
    std::optional<std::int64_t> drop_at;
};

// Goes on after partial writes and interrupted calls. When a write fails, errno is left for the
// caller's message.
bool write_all(int fd, const char* data, std::int64_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, static_cast<size_t>(size));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= n;
    }
    return true;
}

// The phone leaves the adb server: its USB transport goes, a TCP one turns offline. False when
// the simulator's folder cannot record it (the reason is on stderr).
bool drop_phone(const fs::path& sim_dir, const std::string& serial) {
    try {
        // This takes the folder's lock anew, so it must run from `then`, once invoke has let go of
        // its own. The state is loaded afresh because other commands may have changed it during
        // the copy.
        StateFolder folder(sim_dir);
        auto state = folder.load_state();
        if (!state) state = initial_state(load_scenario(folder.scenario_file()));
        // A serial is listed once, however often the phone drops off.
        if (std::find(state->gone.begin(), state->gone.end(), serial) == state->gone.end())
            state->gone.push_back(serial);
        folder.save_state(*state);
        return true;
    } catch (const std::exception& error) {
        write_text(STDERR_FILENO, fmt::format("phone-sim adb: {}\n", error.what()));
        return false;
    }
}

enum class CopyEnd { input_ended, storage_full, phone_dropped, failed };

// Reads a piece, cuts it to the storage left, writes it and then waits until the pace allows the
// next. The end it returns decides the message and exit code in copy_stdin_into.
CopyEnd copy(int file, const CopyLimits& limits) {
    std::vector<char> buffer(kChunk);
    // Small pieces at a set pace, so whoever watches the file sees it grow steadily.
    std::int64_t piece = kChunk;
    // A twentieth of a second's bytes per piece: 1,000,000 bytes per second gives pieces of
    // 50,000. A rate of 10 would give 0, and a read of 0 bytes would look like the end of input,
    // hence the minimum of 1; the maximum is the buffer's size.
    if (limits.bytes_per_second > 0)
        piece = std::clamp<std::int64_t>(limits.bytes_per_second / 20, 1, kChunk);
    auto started = Clock::now();
    std::int64_t written = 0;
    for (;;) {
        std::int64_t want = piece;
        // Reads no further than the drop point, so the file ends at exactly that size. With
        // drop_at 100,000 and full pieces, the reads are 65,536 and 34,464 bytes, and the next
        // round reports the drop. This comes before the read, so input that ends right at the drop
        // point still counts as a drop.
        if (limits.drop_at) {
            if (written >= *limits.drop_at) return CopyEnd::phone_dropped;
            want = std::min(want, *limits.drop_at - written);
        }
        ssize_t got = ::read(STDIN_FILENO, buffer.data(), static_cast<size_t>(want));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return CopyEnd::failed;
        if (got == 0) return CopyEnd::input_ended;
        std::int64_t keep = got;
        // What fits is written before the storage counts as full. With room for 70,000 bytes, a
        // second piece of 65,536 is cut to 4,464 and the copy ends; input of exactly 70,000 bytes
        // fits and ends normally.
        if (limits.room) keep = std::min(keep, *limits.room - written);
        if (!write_all(file, buffer.data(), keep)) return CopyEnd::failed;
        written += keep;
        if (keep < got) return CopyEnd::storage_full;
        // The due time is counted from the start, not from the last piece, so time spent reading
        // and writing does not add up. At 1,000,000 bytes per second, 250,000 written bytes are
        // due 0.25 s after the start.
        if (limits.bytes_per_second > 0) {
            std::this_thread::sleep_until(
                started +
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                    static_cast<double>(written) / static_cast<double>(limits.bytes_per_second))));
        }
    }
}

}  // namespace

Outcome copy_stdin_into(const Context& context, const Transport& transport,
                        std::shared_ptr<UniqueFd> file) {
    const Phone& phone = *transport.phone;
    CopyLimits limits{phone.copy_bytes_per_second, std::nullopt, phone.disconnect_after_bytes};
    // free_bytes is what the phone has with an empty sdcard, so the files already there are taken
    // off. If they take more than that, room is 0, because a negative value would make the count
    // of bytes to keep negative.
    if (phone.free_bytes) {
        limits.room = std::max<std::int64_t>(
            0, *phone.free_bytes - sdcard_use(phone_folder(context.sim_dir, phone.serial)));
    }
    Outcome outcome;
    // The closure keeps the file open and holds its own copies of the rest, since the context no
    // longer exists when it runs.
    outcome.then = [file = std::move(file), limits, sim_dir = context.sim_dir,
                    serial = phone.serial, shell_v2 = phone.shell_v2] {
        switch (copy(file->get(), limits)) {
            case CopyEnd::storage_full:
                write_text(STDERR_FILENO, "cat: write: No space left on device\n");
                return 1;
            case CopyEnd::failed:
                write_text(STDERR_FILENO, fmt::format("cat: {}\n", std::strerror(errno)));
                return 1;
            case CopyEnd::phone_dropped:
                // adb 29 reads the vanished connection as the command's end: no text, exit 0.
                return drop_phone(sim_dir, serial) ? 0 : 1;
            case CopyEnd::input_ended:
                break;
        }
        // Without the shell protocol adb cannot tell the phone that the input ended, so cat
        // waits for more until adb is ended.
        if (!shell_v2) wait_until_caller_gone();
        return 0;
    };
    return outcome;
}

Outcome list_files(const Context& context, const Transport& transport,
                   std::span<const std::string> words) {
    bool all = false;
    std::vector<std::string> paths;
    for (const auto& word : words.subspan(1)) {
        // A lone "-" is taken as a path. Options may be joined, as in "-1a"; -1 changes nothing
        // because the output is one name a line anyway.
        if (word.starts_with("-") && word.size() > 1) {
            if (word.find_first_not_of("1a", 1) != std::string::npos)
                return unsupported("ls [-1] [-a] PATH");
            all = all || word.find('a') != std::string::npos;
        } else {
            paths.push_back(word);
        }
    }
    if (paths.size() != 1) return unsupported("ls [-1] [-a] PATH");
    const std::string& path = paths[0];
    auto where = phone_file(context.sim_dir, transport.phone->serial, path);
    std::error_code error;
    auto status = fs::status(where, error);
    if (!fs::exists(status))
        return failure(fmt::format("ls: {}: No such file or directory\n", path));
    // A file is answered with the path as the caller wrote it, never with its place in the
    // simulator's folder.
    if (!fs::is_directory(status)) return answer(path + "\n");
    std::vector<std::string> names;
    // directory_iterator leaves out these two entries, so they are added by hand.
    if (all) names = {".", ".."};
    for (const auto& entry : fs::directory_iterator(where)) {
        std::string name = entry.path().filename().string();
        if (all || !name.starts_with(".")) names.push_back(name);
    }
    // Toybox sorts by the bytes of the names when it is not asked for another order.
    std::sort(names.begin(), names.end());
    std::string text;
    for (const auto& name : names) text += name + "\n";
    return answer(text);
}

Outcome move_file(const Context& context, const Transport& transport,
                  std::span<const std::string> words) {
    if (words.size() != 3 || words[1].starts_with("-")) return unsupported("mv FROM TO");
    const std::string& from = words[1];
    auto source = phone_file(context.sim_dir, transport.phone->serial, from);
    auto target = phone_file(context.sim_dir, transport.phone->serial, words[2]);
    std::error_code error;
    // Moving into a directory keeps the name: `mv /sdcard/a.mp4 /sdcard/Movies` ends as
    // /sdcard/Movies/a.mp4 if Movies is a directory.
    if (fs::is_directory(target, error)) target /= source.filename();
    fs::rename(source, target, error);
    // Toybox's mv names only the source whatever went wrong.
    if (error) return failure(fmt::format("mv: bad '{}': {}\n", from, error.message()));
    return {};
}

Outcome remove_files(const Context& context, const Transport& transport,
                     std::span<const std::string> words) {
    bool force = false;
    size_t first = 1;
    for (; first < words.size() && words[first].starts_with("-"); ++first) {
        if (words[first] != "-f") return unsupported("rm [-f] PATH...");
        force = true;
    }
    if (first == words.size()) return failure("rm: Need 1 argument\n");
    Outcome outcome;
    // A path that fails does not stop the others: `rm a missing b` removes a and b, reports the
    // missing one and exits with 1.
    for (const auto& path : words.subspan(first)) {
        auto where = phone_file(context.sim_dir, transport.phone->serial, path);
        std::error_code error;
        // Links are not followed, so a link itself is removed and one that points nowhere still
        // counts as existing.
        auto status = fs::symlink_status(where, error);
        if (!fs::exists(status)) {
            // -f silences only missing files; directories and failed removals are still reported.
            if (!force) outcome.err += fmt::format("rm: {}: No such file or directory\n", path);
        } else if (fs::is_directory(status)) {
            outcome.err += fmt::format("rm: {}: Is a directory\n", path);
        } else if (!fs::remove(where, error)) {
            outcome.err += fmt::format("rm: {}: {}\n", path, error.message());
        }
    }
    outcome.exit_code = outcome.err.empty() ? 0 : 1;
    return outcome;
}

}  // namespace talvio::phone_sim
