/*
 * Works out which transports exist and which one a command should use. transports() rebuilds the
 * list from the scenario and the saved state on each call, and select_transport searches that
 * list, then asks state_refusal whether the chosen one can take commands. A Transport points to
 * its Phone inside the scenario, so the scenario has to outlive it.
 */
#include "transports.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace talvio::phone_sim {
namespace {

constexpr std::string_view kUsbHelp = "user in plugdev group; are your udev rules wrong?";
constexpr std::string_view kUsbHelpLink = "http://developer.android.com/tools/device.html";

// Why adb refuses to run commands on a transport in this state, if it does.
std::optional<std::string> state_refusal(std::string_view state,
                                         const std::optional<std::string>& vendor_keys) {
    if (state == "offline") return "device offline";
    if (state == "connecting") return "device still connecting";
    if (state == "authorizing") return "device still authorizing";
    if (state == "no permissions")
        return fmt::format("insufficient permissions for device: {}\nSee [{}] for more information",
                           kUsbHelp, kUsbHelpLink);
    if (state == "unauthorized") {
        return fmt::format(
            "device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is {}\n"
            "Try 'adb kill-server' if that seems wrong.\n"
            "Otherwise check for a confirmation dialog on your device.",
            vendor_keys.value_or("not set"));
    }
    return std::nullopt;
}

// Serials with a colon are host:port addresses and count as TCP. Emulators are not USB either, so
// "emulator-5554" sorts after the USB phones.
bool is_usb(std::string_view serial) {
    return serial.find(':') == std::string_view::npos && !serial.starts_with("emulator-");
}

bool matches(const Transport& transport, std::string_view wanted) {
    if (transport.serial == wanted) return true;
    // Without the check for an empty path, an empty wanted serial would match each transport that
    // has no path.
    if (!transport.devpath.empty() && transport.devpath == wanted) return true;
    // adb also finds a TCP transport by its host alone, assuming port 5555.
    return transport.serial == fmt::format("{}:5555", wanted);
}

}  // namespace

std::vector<Transport> transports(const Scenario& scenario, const SimState& state) {
    auto gone = [&](const std::string& serial) {
        return std::find(state.gone.begin(), state.gone.end(), serial) != state.gone.end();
    };
    std::vector<Transport> list;
    for (const auto& phone : scenario.phones) {
        // A phone that is gone loses its own transport altogether, unlike its TCP connections
        // below.
        if (!gone(phone.serial))
            list.push_back({phone.serial, phone.state, &phone, phone.usb, phone.transport_id});
    }
    for (const auto& connection : state.connections) {
        // A phone that dropped off leaves its TCP transport behind, offline, as adb keeps it.
        const Phone* phone =
            gone(connection.phone) ? nullptr : find_phone(scenario, connection.phone);
        // A connection whose far end does not speak adb stays offline, as with the real tool.
        list.push_back({connection.address, phone ? phone->state : "offline", phone, "",
                        connection.transport_id});
    }
    // adb lists USB transports before TCP ones, each group by serial.
    auto key = [](const Transport& t) { return std::pair(!is_usb(t.serial), t.serial); };
    // false sorts before true, so negating is_usb puts USB first: "B", "tablet:5555", "A" becomes
    // "A", "B", "tablet:5555". Equal serials keep the order they were added in.
    std::stable_sort(list.begin(), list.end(),
                     [&](const Transport& a, const Transport& b) { return key(a) < key(b); });
    return list;
}

std::string state_name(std::string_view state) {
    if (state == "no permissions")
        return fmt::format("no permissions ({}); see [{}]", kUsbHelp, kUsbHelpLink);
    return std::string(state);
}

bool has_banner(std::string_view state) {
    return state == "device" || state == "recovery" || state == "sideload" || state == "rescue";
}

// select_transport also succeeds for a phone in sideload or rescue, so a command that needs a
// shell has to ask this as well.
bool runs_services(std::string_view state) {
    return state == "device" || state == "recovery";
}

std::expected<Transport, std::string> select_transport(const Context& context,
                                                       const std::optional<std::string>& serial) {
    auto all = transports(context.scenario, context.state);
    // An explicit serial wins over the one from the environment; with neither, there must be
    // exactly one transport.
    std::optional<std::string> wanted = serial ? serial : context.android_serial;
    std::optional<Transport> chosen;
    if (wanted) {
        // The first match in listing order is taken, whether it matched by serial, path or host.
        // "tablet" finds "tablet:5555" but not "tablet:5556".
        auto found = std::find_if(all.begin(), all.end(),
                                  [&](const Transport& t) { return matches(t, *wanted); });
        if (found == all.end())
            return std::unexpected(fmt::format("device '{}' not found", *wanted));
        chosen = *found;
    } else {
        if (all.empty()) return std::unexpected("no devices/emulators found");
        // Counts transports in whatever state, so one ready phone and one offline phone are
        // already too many to choose from.
        if (all.size() > 1) return std::unexpected("more than one device/emulator");
        chosen = all.front();
    }
    // Checked after the choice, so an offline phone is reported as offline and not as missing.
    // State words that state_refusal does not list pass.
    if (auto refusal = state_refusal(chosen->state, context.vendor_keys))
        return std::unexpected(*refusal);
    return *chosen;
}

}  // namespace talvio::phone_sim
