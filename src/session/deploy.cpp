/*
 * Makes sure the phone has the server file, comparing sizes first so that an unchanged file is not
 * sent again. Failing to learn the remote size is not an error; it just leads to a push.
 */
#include "session/deploy.hpp"

#include <charconv>

#include "lib/text.hpp"
#include "session/session_options.hpp"

namespace talvio {

namespace fs = std::filesystem;

std::optional<std::uint64_t> parse_remote_size(std::string_view answer) {
    std::string_view digits = trim(answer);
    // from_chars does not accept a plus sign, so one is removed by hand.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t size = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
    // The whole answer must be digits: "123 bytes" stops early and a number beyond 64 bits sets
    // error, and both give nothing.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return size;
}

std::expected<void, std::string> deploy_server(const AdbRunner& adb, const std::string& serial,
                                               const fs::path& server_file) {
    std::string local = server_file.string();
    if (!is_utf8(local)) return std::unexpected("Invalid server path");
    std::error_code error;
    auto local_size = fs::file_size(server_file, error);
    if (error) return std::unexpected("Mirroring server missing: " + error.message());

    auto remote = adb(serial, {"shell", "stat", "-c", "%s", kServerPathOnPhone});
    // An empty optional never equals a size, so an answer that is not a number also leads to the
    // push.
    if (remote && parse_remote_size(*remote) == local_size) return {};
    if (auto pushed = adb(serial, {"push", local, kServerPathOnPhone}); !pushed)
        return std::unexpected("Could not copy the mirroring server to the phone. " +
                               pushed.error());
    return {};
}

}  // namespace talvio
