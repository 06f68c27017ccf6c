/*
 * Parses key=value strings into ServerOptions through a table that maps a key to the function that
 * checks and stores its value. parse_server_options goes through the pairs in order and stops at
 * the first one that fails, returning that error instead of any options. Errors carry a Java
 * exception class and message, and the number and boolean parsers imitate their Java counterparts.
 * A key that is left out keeps its default from ServerOptions.
 */
#include "server/options.hpp"

#include <fmt/format.h>

#include <charconv>
#include <functional>
#include <map>

namespace talvio::phone_sim {
namespace {

using Result = std::expected<void, OptionError>;
using Setter = std::function<Result(ServerOptions&, const std::string&)>;

// radix is text appended after the quoted value, such as " under radix 16", and not a number.
OptionError number_format(const std::string& value, std::string_view radix = "") {
    return {"java.lang.NumberFormatException",
            fmt::format("For input string: \"{}\"{}", value, radix)};
}

OptionError illegal(std::string message) {
    return {"java.lang.IllegalArgumentException", std::move(message)};
}

// Integer.parseInt: an optional sign, digits, within 32 bits.
std::expected<std::int32_t, OptionError> parse_int(const std::string& value, int base = 10) {
    std::int32_t number = 0;
    std::string_view text = value;
    // from_chars accepts a minus sign but no plus.
    if (text.starts_with('+')) text.remove_prefix(1);
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number, base);
    // from_chars stops at the first character that is no digit, so "12x" parses as 12 and is
    // caught by the end check; 2147483648 is caught as out of range. The message quotes the value
    // as given, with its plus sign.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::unexpected(
            number_format(value, base == 10 ? "" : fmt::format(" under radix {}", base)));
    return number;
}

// Boolean.parseBoolean: "true" in any case is true, anything else false.
bool parse_bool(const std::string& value) {
    if (value.size() != 4) return false;
    std::string lower;
    // The cast matters for bytes above 0x7F, which as negative char values would be undefined
    // input to tolower.
    for (char c : value) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "true";
}

// Returns a setter for one bool member. It cannot fail: "1", "yes" and an empty value store false.
Setter flag(bool ServerOptions::*member) {
    return [member](ServerOptions& options, const std::string& value) -> Result {
        options.*member = parse_bool(value);
        return {};
    };
}

// name is kept as a view inside the returned setter, so its characters must outlive the table; the
// string literals passed below do.
Setter non_negative(int ServerOptions::*member, std::string_view name) {
    return [member, name](ServerOptions& options, const std::string& value) -> Result {
        auto number = parse_int(value);
        // Text that is no number reports NumberFormatException; a negative number reports
        // IllegalArgumentException with the option's name.
        if (!number) return std::unexpected(number.error());
        if (*number < 0)
            return std::unexpected(illegal(fmt::format("{} must not be negative", name)));
        options.*member = *number;
        return {};
    };
}

const std::map<std::string, Setter, std::less<>>& setters() {
    // Built on the first call and kept for the life of the process.
    static const std::map<std::string, Setter, std::less<>> table = {
        {"scid",
         [](ServerOptions& options, const std::string& value) -> Result {
             // Hexadecimal within the signed 32-bit range: 7fffffff is the largest value accepted,
             // and 80000000 is a number format error.
             auto number = parse_int(value, 16);
             if (!number) return std::unexpected(number.error());
             if (*number < -1)
                 return std::unexpected(illegal(
                     fmt::format("scid may not be negative (except -1 for 'none'): {}", *number)));
             // -1 also clears a scid set by an earlier pair.
             if (*number == -1)
                 options.scid.reset();
             else
                 options.scid = static_cast<std::uint32_t>(*number);
             return {};
         }},
        {"log_level",
         [](ServerOptions& options, const std::string& value) -> Result {
             static const std::map<std::string, LogLevel, std::less<>> levels = {
                 {"verbose", LogLevel::verbose},
                 {"debug", LogLevel::debug},
                 {"info", LogLevel::info},
                 {"warn", LogLevel::warn},
                 {"error", LogLevel::error}};
             // The match is exact: "INFO" is an error, unlike the booleans, which ignore case.
             auto found = levels.find(value);
             if (found == levels.end())
                 return std::unexpected(illegal(fmt::format("Invalid log level: {}", value)));
             options.log_level = found->second;
             return {};
         }},
        {"audio_codec",
         [](ServerOptions& options, const std::string& value) -> Result {
             if (value != "opus" && value != "aac" && value != "flac" && value != "raw")
                 return std::unexpected(
                     illegal(fmt::format("Audio codec {} not supported", value)));
             options.audio_codec = value;
             return {};
         }},
        {"tunnel_forward", flag(&ServerOptions::tunnel_forward)},
        {"control", flag(&ServerOptions::control)},
        {"audio", flag(&ServerOptions::audio)},
        {"audio_dup", flag(&ServerOptions::audio_dup)},
        {"stay_awake", flag(&ServerOptions::stay_awake)},
        {"show_touches", flag(&ServerOptions::show_touches)},
        {"power_off_on_close", flag(&ServerOptions::power_off_on_close)},
        {"max_size", non_negative(&ServerOptions::max_size, "max_size")},
        {"video_bit_rate", non_negative(&ServerOptions::video_bit_rate, "video_bit_rate")},
        {"max_fps", non_negative(&ServerOptions::max_fps, "max_fps")},
    };
    return table;
}

}  // namespace

std::expected<ServerOptions, OptionError> parse_server_options(std::span<const std::string> pairs) {
    ServerOptions options;
    for (const auto& pair : pairs) {
        // The first equals sign splits the pair, so a value may contain more of them, and "scid="
        // has an empty value.
        auto equals = pair.find('=');
        if (equals == std::string::npos)
            return std::unexpected(illegal(fmt::format("Invalid key=value pair: \"{}\"", pair)));
        std::string key = pair.substr(0, equals), value = pair.substr(equals + 1);
        auto setter = setters().find(key);
        if (setter == setters().end())
            return std::unexpected(illegal(fmt::format("Unknown server option: {}", key)));
        // A key given twice is set twice, so the last value wins.
        if (auto set = setter->second(options, value); !set) return std::unexpected(set.error());
    }
    return options;
}

std::string server_socket_name(const ServerOptions& options) {
    if (!options.scid) return "scrcpy";
    // Padded to eight hex digits: a scid of 0x1f gives scrcpy_0000001f.
    return fmt::format("scrcpy_{:08x}", *options.scid);
}

}  // namespace talvio::phone_sim
