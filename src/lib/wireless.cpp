/*
 * Moves a phone from USB to adb over Wi-Fi, and connects or disconnects by address.
 * enable_wireless reads the phone's routes over the cable, picks its Wi-Fi address, switches adb
 * to TCP and then connects. connect_wireless takes an address from the caller and fills in a
 * missing port. Both end in connect_device, which returns the target it reached.
 */
#include "lib/wireless.hpp"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <fmt/format.h>

#include "lib/text.hpp"

namespace talvio {

namespace {

constexpr const char* kNotOnWifi =
    "The phone doesn't seem to be on Wi-Fi. Connect it to the same network as this computer.";

// adb reads a word starting with '-' as an option of its own, so an address must not.
std::optional<std::string> check_address(const std::string& address) {
    if (address.starts_with('-')) return fmt::format("\"{}\" is not an address.", address);
    return std::nullopt;
}

// Four decimal numbers up to 255 without leading zeros (which some readers take for octal): the
// word must read as an address and be written back the same.
bool dotted_ipv4(std::string_view word) {
    in_addr address;
    if (inet_pton(AF_INET, std::string(word).c_str(), &address) != 1) return false;
    char written[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &address, written, sizeof written) && word == written;
}

}  // namespace

std::optional<std::string> wifi_address(std::string_view routes) {
    for (std::string_view line : split_lines(routes)) {
        if (line.find("wlan") == std::string_view::npos) continue;
        auto words = split_words(line);
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (words[i] != "src") continue;
            if (i + 1 < words.size() && dotted_ipv4(words[i + 1])) return std::string(words[i + 1]);
            break;
        }
    }
    return std::nullopt;
}

std::string connect_target(const std::string& address) {
    return address.find(':') != std::string::npos ? address : address + ":5555";
}

std::expected<std::string, std::string> connect_device(const AdbRunner& adb,
                                                       const std::string& target) {
    if (auto bad = check_address(target)) return std::unexpected(*bad);
    auto answer = adb(std::nullopt, {"connect", target});
    // Success is judged by adb's wording, because a run that returned output may still report a
    // failed connection.
    if (!answer) return std::unexpected(answer.error());
    // Also matches adb's "already connected to".
    if (answer->find("connected to") != std::string::npos) return target;
    return std::unexpected(
        fmt::format("Could not connect to {}: {}. Check that the phone and computer are on the "
                    "same Wi-Fi.",
                    target, trim(*answer)));
}

std::expected<std::string, std::string> connect_wireless(const AdbRunner& adb,
                                                         const std::string& address) {
    return connect_device(adb, connect_target(address));
}

std::expected<void, std::string> disconnect_wireless(const AdbRunner& adb,
                                                     const std::string& address) {
    if (auto bad = check_address(address)) return std::unexpected(*bad);
    // The address goes to adb as given, with no default port added here.
    auto answer = adb(std::nullopt, {"disconnect", address});
    if (!answer) return std::unexpected(answer.error());
    return {};
}

std::expected<std::string, std::string> enable_wireless(const AdbRunner& adb,
                                                        const std::string& serial,
                                                        const std::function<void()>& settle) {
    // The routes are read before the switch, because "tcpip" restarts adb's daemon on the phone
    // and drops the current connection. A phone without a usable Wi-Fi address is therefore left
    // in its present mode.
    auto routes = adb(serial, {"shell", "ip", "route"});
    if (!routes) return std::unexpected(routes.error());
    auto address = wifi_address(*routes);
    if (!address) return std::unexpected(kNotOnWifi);
    if (auto switched = adb(serial, {"tcpip", "5555"}); !switched)
        return std::unexpected(switched.error());
    // Lets the caller decide how to wait for the restarted daemon before the connection attempt.
    // The port below must match the one passed to "tcpip".
    settle();
    return connect_device(adb, *address + ":5555");
}

}  // namespace talvio
