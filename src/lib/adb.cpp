/*
 * Turns an adb argument list into a finished run and its result. The located executable, the
 * optional serial and the caller's arguments make one command, which runs to its end under a time
 * and output limit. How the run ended then decides between its standard output and an error text
 * naming the command. A missing adb or a failed run comes back as the error side of std::expected.
 */
#include "lib/adb.hpp"

#include <fmt/format.h>

#include "lib/adb_locator.hpp"
#include "lib/text.hpp"

namespace talvio {

std::expected<ProcessSpec, std::string> adb_command() {
    auto adb = locate_adb();
    if (!adb) return std::unexpected(kAdbNotFound);
    return ProcessSpec{*adb, {}};
}

namespace {

// Uses seconds only when nothing is lost: 20000 ms gives "20 seconds" and 1000 gives "1 second",
// but 1500 stays "1500 ms".
std::string duration_text(std::chrono::milliseconds duration) {
    auto ms = duration.count();
    if (ms % 1000 != 0) return fmt::format("{} ms", ms);
    return ms == 1000 ? "1 second" : fmt::format("{} seconds", ms / 1000);
}

// Takes the larger unit only when it divides exactly: 1048576 gives "1 MiB", 2048 gives "2 KiB",
// and 1536 stays "1536 bytes".
std::string size_text(std::size_t bytes) {
    if (bytes % (1024 * 1024) == 0) return fmt::format("{} MiB", bytes / (1024 * 1024));
    if (bytes % 1024 == 0) return fmt::format("{} KiB", bytes / 1024);
    return fmt::format("{} bytes", bytes);
}

}  // namespace

std::string adb_said(const ProcessOutput& output) {
    std::string said(trim(utf8_lossy(output.err)));
    if (said.empty()) said = trim(utf8_lossy(output.out));
    return said;
}

std::optional<std::string> adb_failure(const std::vector<std::string>& args,
                                       const ProcessOutput& output, const RunLimits& limits) {
    // A run cut short is reported by its cause before success is considered, since the exit status
    // of a killed child does not tell which limit ended it.
    switch (output.ended) {
        case RunEnd::deadline:
            return fmt::format("adb {} did not finish within {} and was stopped.",
                               fmt::join(args, " "), duration_text(limits.deadline));
        case RunEnd::output_cap:
            return fmt::format("adb {} wrote more than {} and was stopped.", fmt::join(args, " "),
                               size_text(limits.output_cap));
        case RunEnd::stopped:
            return fmt::format("adb {} was stopped.", fmt::join(args, " "));
        case RunEnd::exited:
            break;
    }
    if (output.succeeded()) return std::nullopt;
    return fmt::format("adb {} failed: {}", fmt::join(args, " "), adb_said(output));
}

std::expected<std::string, std::string> run_adb(const std::optional<std::string>& serial,
                                                const std::vector<std::string>& args) {
    // Only the first argument is compared, so "push" must lead args to get the longer deadline.
    bool push = !args.empty() && args.front() == "push";
    return run_adb_within(serial, args, push ? kAdbPushLimits : kAdbRunLimits);
}

std::expected<std::string, std::string> run_adb_within(const std::optional<std::string>& serial,
                                                       const std::vector<std::string>& args,
                                                       const RunLimits& limits) {
    auto command = adb_command();
    if (!command) return std::unexpected(command.error());
    if (serial) command->args.insert(command->args.end(), {"-s", *serial});
    command->args.insert(command->args.end(), args.begin(), args.end());

    auto ran = run_to_end(*command, limits);
    if (!ran) return std::unexpected("Could not run adb: " + ran.error());
    // Both streams are decoded before the check, so the returned output is valid text whatever
    // bytes the phone printed.
    ran->out = utf8_lossy(ran->out);
    ran->err = utf8_lossy(ran->err);
    if (auto failure = adb_failure(args, *ran, limits)) return std::unexpected(*failure);
    return std::move(ran->out);
}

void remove_forward(const AdbRunner& adb, const std::string& serial, std::uint16_t port) {
    (void)adb(serial, {"forward", "--remove", fmt::format("tcp:{}", port)});
}

void remove_forward(const std::string& serial, std::uint16_t port) {
    remove_forward(run_adb, serial, port);
}

}  // namespace talvio
