/*
 * Imitates `adb install`, choosing between a streamed and a push install by whether the phone has
 * the `cmd` feature. install() makes the checks that need the Context and returns an Outcome with
 * the first output; if they pass, it stores a Job in `then`, which does the slow part later. The
 * Job waits the phone's install time, asks refusal() for a verdict, records a success in the
 * phone's folder and prints the result. The two paths differ in their texts, exit codes and choice
 * of file argument.
 */
#include "install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <sys/stat.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adb_server.hpp"
#include "caller.hpp"
#include "features.hpp"
#include "phone_files.hpp"
#include "transports.hpp"

namespace talvio::phone_sim {
namespace {

namespace fs = std::filesystem;

// The size test comes first because text.end() minus a longer suffix would point before the start
// of the text. The casts to unsigned char are needed since tolower is undefined for negative char
// values.
bool ends_with_ignoring_case(std::string_view text, std::string_view end) {
    return text.size() >= end.size() &&
           std::equal(end.begin(), end.end(), text.end() - static_cast<std::ptrdiff_t>(end.size()),
                      [](char a, char b) {
                          return std::tolower(static_cast<unsigned char>(a)) ==
                                 std::tolower(static_cast<unsigned char>(b));
                      });
}

// Why the phone's package manager refuses the file, in its own words; none when it takes it.
std::optional<std::string> refusal(const Phone& phone, const fs::path& file, bool detailed) {
    // The content check comes before the phone's configured failure, so a file that is not an APK
    // gets the parse error even on a phone set to fail with another reason.
    if (!is_apk(file)) {
        // The phone copies the upload into a session folder with a random number first.
        std::string staged = fmt::format("/data/app/vmdl{}.tmp/base.apk", ::getpid());
        if (!detailed) return "INSTALL_PARSE_FAILED_NOT_APK";
        return fmt::format(
            "INSTALL_PARSE_FAILED_NOT_APK: Failed to parse {}: Failed to load asset path {}",
            staged, staged);
    }
    // Applies to valid APKs only. `detailed` does not change this text; an empty optional means
    // the install succeeds.
    return phone.install_fails;
}

// Appends one JSON line per successful install, such as {"file":"a.apk","size":1200}. Only the
// file name is kept, not its directory. O_APPEND puts each write at the current end of the log, so
// earlier entries stay.
void record_install(const fs::path& sim_dir, const std::string& serial, const fs::path& file,
                    std::uintmax_t size) {
    auto log = prepare_phone_folder(sim_dir, serial) / "installed.jsonl";
    std::string line =
        nlohmann::json{{"file", file.filename().string()}, {"size", size}}.dump() + "\n";
    int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    // The record is best effort: if the log cannot be opened, the install still reports success.
    if (fd < 0) return;
    write_text(fd, line);
    ::close(fd);
}

// Runs after the scenario is gone, so it keeps its own copy of the phone.
struct Job {
    fs::path sim_dir;
    Phone phone;
    std::string file;
};

void wait_install_time(const Phone& phone) {
    std::this_thread::sleep_for(std::chrono::milliseconds(phone.install_ms));
}

// `cmd package install -S SIZE`: the phone answers "Success" or "Failure [REASON: detail]".
int stream_install(const Job& job) {
    // The size is taken before the wait, so the record holds what the file measured when the
    // install began.
    auto size = fs::file_size(job.file);
    wait_install_time(job.phone);
    if (auto reason = refusal(job.phone, job.file, true)) {
        // Here a refusal goes to stderr with exit code 1, unlike push_install, which prints it on
        // stdout and returns 0.
        write_text(STDERR_FILENO,
                   fmt::format("adb: failed to install {}: Failure [{}]\n", job.file, *reason));
        return 1;
    }
    record_install(job.sim_dir, job.phone.serial, job.file, size);
    write_text(STDOUT_FILENO, "Success\n");
    return 0;
}

// Older phones: a push, then pm, whose verdict comes as text over the old shell: adb exits 0
// either way.
int push_install(const Job& job) {
    auto started = std::chrono::steady_clock::now();
    auto size = fs::file_size(job.file);
    // The push report is written before the wait, so it appears while the install is still going
    // on.
    write_text(STDOUT_FILENO,
               push_report(job.file, size, std::chrono::steady_clock::now() - started));
    wait_install_time(job.phone);
    std::string text =
        fmt::format("\tpkg: /data/local/tmp/{}\n", fs::path(job.file).filename().string());
    // The short form of the reason is used here: a file that is not an APK gives just "Failure
    // [INSTALL_PARSE_FAILED_NOT_APK]", without the staged path.
    if (auto reason = refusal(job.phone, job.file, false)) {
        text += fmt::format("Failure [{}]\n", *reason);
    } else {
        record_install(job.sim_dir, job.phone.serial, job.file, size);
        text += "Success\n";
    }
    write_text(STDOUT_FILENO, text);
    return 0;
}

// adb asks for the phone's features first; without them it falls back to a push install, which
// then fails on the same question.
Outcome without_features(Outcome failed, const std::string& reason,
                         const std::vector<std::string>& args) {
    // `failed` arrives with its error text already set. That text is kept, while its output and
    // exit code are replaced to match the fallback.
    failed.out = "Performing Push Install\n";
    // Any argument may be the APK here. `install app.txt` ends with exit code 1 and a second error
    // line; `install app.apk` ends with 255 and the feature error on stdout.
    bool named_apk = std::any_of(args.begin(), args.end(), [](const std::string& arg) {
        return ends_with_ignoring_case(arg, ".apk");
    });
    if (!named_apk) {
        failed.err += "adb: need APK file on command line\n";
        failed.exit_code = 1;
    } else {
        failed.out += fmt::format("adb: error: failed to get feature set: {}\n", reason);
        failed.exit_code = 255;
    }
    return failed;
}

}  // namespace

// Walks the zip entries until the manifest turns up. The name must match exactly, so an entry such
// as "sub/AndroidManifest.xml" does not count. A file that cannot be opened or read as a zip gives
// false, and the unique_ptr frees the reader on every return.
bool is_apk(const fs::path& file) {
    std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(),
                                                                  archive_read_free);
    archive_read_support_format_zip(reader.get());
    if (archive_read_open_filename(reader.get(), file.c_str(), 64 * 1024) != ARCHIVE_OK)
        return false;
    archive_entry* entry = nullptr;
    while (archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK) {
        const char* name = archive_entry_pathname(entry);
        if (name && std::string_view(name) == "AndroidManifest.xml") return true;
    }
    return false;
}

// The order of the checks decides which error is shown when several apply: missing arguments, then
// the server, then the choice of phone, and only then the file.
Outcome install(const Invocation& invocation, Context& context) {
    const auto& args = invocation.args;
    if (args.empty()) return failure("adb: install requires an argument\n");
    if (auto down = reach_server(context, {"error: cannot connect to daemon"}))
        return without_features(*down, "cannot connect to daemon", args);
    auto transport = select_transport(context, invocation.serial);
    if (!transport) {
        return without_features(failure(fmt::format("error: {}\n", transport.error())),
                                transport.error(), args);
    }
    const Phone& phone = *transport->phone;
    // The streamed path takes the last argument as the file, whatever it is; the push path
    // replaces it below.
    Job job{context.sim_dir, phone, args.back()};
    struct stat info {};
    bool exists = ::stat(job.file.c_str(), &info) == 0;
    // Saved at once, because the calls that follow may overwrite errno before the message is
    // built. It has meaning only when `exists` is false.
    int stat_error = errno;

    if (has_feature(phone, "cmd")) {
        Outcome outcome = answer("Performing Streamed Install\n");
        // The name is judged before the file is looked up, so a missing "a.txt" is reported for
        // its ending and not for being absent.
        if (!ends_with_ignoring_case(job.file, ".apk") &&
            !ends_with_ignoring_case(job.file, ".apex")) {
            outcome.err = fmt::format("adb: filename doesn't end .apk or .apex: {}\n", job.file);
            outcome.exit_code = 1;
        } else if (!exists) {
            outcome.err =
                fmt::format("adb: failed to stat {}: {}\n", job.file, std::strerror(stat_error));
            outcome.exit_code = 1;
        } else if (!runs_services(transport->state)) {
            outcome.err = "adb: connect error for write: closed\n";
            outcome.exit_code = 1;
        } else {
            // The Job is captured by value because it runs after this function's locals are gone.
            outcome.then = [job] { return stream_install(job); };
        }
        return outcome;
    }

    Outcome outcome = answer("Performing Push Install\n");
    // Searches from the back for the last argument ending in .apk. With the arguments `a.apk -r`
    // this finds a.apk, whereas the streamed path would take `-r` and reject its ending.
    auto apk = std::find_if(args.rbegin(), args.rend(), [](const std::string& arg) {
        return ends_with_ignoring_case(arg, ".apk");
    });
    if (apk == args.rend()) {
        outcome.err = "adb: need APK file on command line\n";
        outcome.exit_code = 1;
        return outcome;
    }
    job.file = *apk;
    // A second stat is needed because the first one looked at the last argument, which may be a
    // different file.
    if (::stat(job.file.c_str(), &info) != 0) {
        outcome.out +=
            fmt::format("adb: error: cannot stat '{}': {}\n", job.file, std::strerror(errno));
        outcome.exit_code = 255;
        return outcome;
    }
    outcome.then = [job] { return push_install(job); };
    return outcome;
}

}  // namespace talvio::phone_sim
