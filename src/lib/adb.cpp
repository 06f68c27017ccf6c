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

std::optional<std::string> adb_failure(const std::vector<std::string>& args,
                                       const ProcessOutput& output) {
    if (output.succeeded()) return std::nullopt;
    std::string message(trim(output.err));
    if (message.empty()) message = trim(output.out);
    return fmt::format("adb {} failed: {}", fmt::join(args, " "), message);
}

std::expected<std::string, std::string> run_adb(const std::optional<std::string>& serial,
                                                const std::vector<std::string>& args) {
    auto command = adb_command();
    if (!command) return std::unexpected(command.error());
    if (serial) command->args.insert(command->args.end(), {"-s", *serial});
    command->args.insert(command->args.end(), args.begin(), args.end());

    auto ran = run_to_end(*command);
    if (!ran) return std::unexpected("Could not run adb: " + ran.error());
    ran->out = utf8_lossy(ran->out);
    ran->err = utf8_lossy(ran->err);
    if (auto failure = adb_failure(args, *ran)) return std::unexpected(*failure);
    return std::move(ran->out);
}

void remove_forward(const AdbRunner& adb, const std::string& serial, std::uint16_t port) {
    (void)adb(serial, {"forward", "--remove", fmt::format("tcp:{}", port)});
}

void remove_forward(const std::string& serial, std::uint16_t port) {
    remove_forward(run_adb, serial, port);
}

}  // namespace talvio
