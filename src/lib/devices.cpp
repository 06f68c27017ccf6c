/*
 * Turns adb's device listing into records the page can show, each with advice when the phone is
 * not ready. list_devices starts the server behind the shared flag, asks for the list, and hands
 * the text to parse_device_list, which calls state_hint for each line it keeps. device_json then
 * writes one record out, with null for a missing model or hint.
 */
#include "lib/devices.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "lib/text.hpp"

namespace talvio {

std::optional<std::string> state_hint(std::string_view state) {
    if (state == "device") return std::nullopt;
    if (state == "offline")
        return "The phone is offline. Reconnect the cable, or turn USB debugging off and on again.";
    if (state == "unauthorized")
        return "Unlock the phone and tap \"Allow\" on the USB debugging prompt. If no prompt "
               "appears, unplug and reconnect the cable.";
    // The parser keeps only the second word of a line as the state, so a "no permissions" line
    // arrives here as "no".
    if (state == "no")
        return "No permission to access the device. On Linux, add a udev rule for Android devices.";
    return fmt::format("Device state is \"{}\".", state);
}

std::vector<DeviceRecord> parse_device_list(std::string_view listing) {
    std::vector<DeviceRecord> devices;
    auto lines = split_lines(listing);
    // Starts at 1 because the first line is taken as the listing's heading, whatever it holds.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto words = split_words(lines[i]);
        if (words.size() < 2) continue;
        DeviceRecord device;
        device.serial = words[0];
        device.state = words[1];
        for (std::size_t w = 2; w < words.size(); ++w) {
            // The model is optional and the first match wins: "model:Pixel_7" loses its
            // six-character prefix and becomes "Pixel 7".
            if (!words[w].starts_with("model:")) continue;
            std::string model(words[w].substr(6));
            for (char& c : model)
                if (c == '_') c = ' ';
            device.model = std::move(model);
            break;
        }
        device.wireless = device.serial.find(':') != std::string::npos ||
                          device.serial.find("._adb-tls-connect.") != std::string::npos;
        device.hint = state_hint(device.state);
        devices.push_back(std::move(device));
    }
    return devices;
}

Json device_json(const DeviceRecord& device) {
    Json out = Json::object();
    out["serial"] = device.serial;
    out["state"] = device.state;
    out["model"] = device.model ? Json(*device.model) : Json(nullptr);
    out["wireless"] = device.wireless;
    out["hint"] = device.hint ? Json(*device.hint) : Json(nullptr);
    return out;
}

Guarded<bool>& adb_start_flag() {
    static Guarded<bool> flag("adb start lock poisoned", false);
    return flag;
}

std::expected<std::vector<DeviceRecord>, std::string> list_devices(const AdbRunner& adb,
                                                                   Guarded<bool>& started) {
    // Held while the server starts, so overlapping listings wait rather than start it twice.
    if (auto flag = started.lock(); flag && !**flag)
        **flag = adb(std::nullopt, {"start-server"}).has_value();

    // The flag's lock ended with the if statement, so neither this call nor the wait below blocks
    // other listings. A failed start leaves the flag false for the next caller to retry, and the
    // listing is tried regardless.
    auto listing = adb(std::nullopt, {"devices", "-l"});
    if (!listing) {
        const std::string& error = listing.error();
        if (error.find("daemon") == std::string::npos &&
            error.find("ADB Server") == std::string::npos)
            return std::unexpected(error);
        // The server was still coming up; one more try.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        listing = adb(std::nullopt, {"devices", "-l"});
        if (!listing) return std::unexpected(listing.error());
    }
    return parse_device_list(*listing);
}

}  // namespace talvio
