/*
 * Keeps each phone's files in an ordinary folder and answers push and stat from it. Both commands
 * turn a device path into a local one through phone_file, so stat_size sees what push stored. A
 * push gets past the server, the transport, the local file and the scripted failure before it
 * creates anything on the phone. Failures come back as an Outcome, though a filesystem call
 * without an error code can still throw.
 */
#include "phone_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "adb_server.hpp"

namespace talvio::phone_sim {
namespace {

namespace fs = std::filesystem;

// adb 29 prints push errors on stdout, through the same printer as its progress.
Outcome push_error(const std::string& message) {
    return {fmt::format("adb: error: {}\n", message), {}, 1, {}};
}

}  // namespace

fs::path phone_folder(const fs::path& sim_dir, std::string_view serial) {
    // Replacing '/' keeps the serial one path component, so "a/b" gives the folder phone-a_b
    // instead of a nested one.
    std::string folder = "phone-" + std::string(serial);
    std::replace(folder.begin(), folder.end(), '/', '_');
    return sim_dir / folder;
}

fs::path prepare_phone_folder(const fs::path& sim_dir, std::string_view serial) {
    auto folder = phone_folder(sim_dir, serial);
    fs::create_directories(folder / "sdcard" / "Download");
    return folder;
}

// The result must be relative before it is joined, because appending an absolute path would
// discard the phone's folder. For example "/data/../../x" normalizes to "/x" and ends up as
// phone-S/x. The work is purely on the text, so the file need not exist and symbolic links are not
// followed.
fs::path phone_file(const fs::path& sim_dir, std::string_view serial,
                    std::string_view device_path) {
    // Normalizing an absolute path drops every ".." that would climb above its root.
    return phone_folder(sim_dir, serial) /
           (fs::path("/") / device_path).lexically_normal().relative_path();
}

Outcome push(const Invocation& invocation, Context& context) {
    std::vector<std::string> paths;
    // Words starting with '-' are dropped without being interpreted, wherever they stand among the
    // arguments.
    std::copy_if(invocation.args.begin(), invocation.args.end(), std::back_inserter(paths),
                 [](const std::string& arg) { return !arg.starts_with("-"); });
    if (paths.size() < 2) return failure("adb: push requires an argument\n");
    if (paths.size() > 2) return failure("adb: the phone simulator pushes one file at a time\n");
    const std::string& local = paths[0];
    const std::string& remote = paths[1];

    const ServerFailureStyle style{
        "adb: error: failed to get feature set: cannot connect to daemon", true};
    // The server and the transport are checked before the local file, so with both a bad serial
    // and a missing file the serial is what gets reported.
    if (auto down = reach_server(context, style)) return *down;
    auto transport = select_transport(context, invocation.serial);
    if (!transport) return push_error("failed to get feature set: " + transport.error());

    std::error_code error;
    auto status = fs::status(local, error);
    if (!fs::exists(status))
        return push_error(fmt::format("cannot stat '{}': No such file or directory", local));
    if (!fs::is_regular_file(status))
        return failure(
            fmt::format("adb: the phone simulator pushes only plain files: {}\n", local));
    // The scripted failure comes after the local checks, so a missing local file still gives
    // "cannot stat".
    if (context.scenario.push_fails) {
        return push_error(fmt::format("failed to copy '{}' to '{}': remote {}", local, remote,
                                      *context.scenario.push_fails));
    }
    auto target = phone_file(context.sim_dir, transport->phone->serial, remote);
    // Pushing /tmp/a.jar to "/data/local/tmp/" stores data/local/tmp/a.jar below the phone's
    // folder.
    if (remote.ends_with("/") || fs::is_directory(target)) target /= fs::path(local).filename();

    auto started = std::chrono::steady_clock::now();
    prepare_phone_folder(context.sim_dir, transport->phone->serial);
    // copy_file does not create directories, and without overwrite_existing it would fail on a
    // second push to the same path.
    fs::create_directories(target.parent_path());
    fs::copy_file(local, target, fs::copy_options::overwrite_existing);
    return answer(
        push_report(local, fs::file_size(target), std::chrono::steady_clock::now() - started));
}

std::string push_report(const std::string& local, std::uintmax_t bytes,
                        std::chrono::steady_clock::duration took) {
    // The floor of one millisecond prevents a division by zero when the clock shows no progress.
    // 2000 bytes in 10 microseconds are reported as 2.0 MB/s and 0.001s, with a megabyte counted
    // as 1e6 bytes.
    double seconds = std::max(0.001, std::chrono::duration<double>(took).count());
    return fmt::format("{}: 1 file pushed, 0 skipped. {:.1f} MB/s ({} bytes in {:.3f}s)\n", local,
                       static_cast<double>(bytes) / seconds / 1e6, bytes, seconds);
}

Outcome stat_size(const Context& context, const Transport& transport,
                  std::span<const std::string> words) {
    if (words.size() != 4 || words[1] != "-c" || words[2] != "%s")
        return failure("stat: the phone simulator answers only stat -c %s FILE\n");
    const std::string& path = words[3];
    auto file = phone_file(context.sim_dir, transport.phone->serial, path);
    std::error_code error;
    if (!fs::exists(file, error))
        return failure(fmt::format("stat: '{}': No such file or directory\n", path));
    // The standard leaves file_size of a directory to the implementation, so directories get a
    // fixed answer.
    if (fs::is_directory(file)) return answer("4096\n");
    return answer(fmt::format("{}\n", fs::file_size(file)));
}

}  // namespace talvio::phone_sim
