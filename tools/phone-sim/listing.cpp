/*
 * Builds the text of `adb devices` from a list of transports, one line each in the order given.
 * The short form has only serial and state; the long form adds the device path, the names where a
 * banner is known, and the transport id.
 */
#include "listing.hpp"

#include <fmt/format.h>

#include <cctype>

namespace talvio::phone_sim {
namespace {

// Skips empty values together with their key. With sanitize, each character that is not
// alphanumeric becomes an underscore: key "model:" and value "Pixel 7" append " model:Pixel_7".
void append_word(std::string& line, std::string_view key, std::string_view value, bool sanitize) {
    if (value.empty()) return;
    line += ' ';
    line += key;
    for (char c : value) line += sanitize && !std::isalnum(static_cast<unsigned char>(c)) ? '_' : c;
}

}  // namespace

std::string device_listing(const std::vector<Transport>& transports, bool long_form) {
    std::string text = "List of devices attached\n";
    for (const auto& t : transports) {
        if (!long_form) {
            text += fmt::format("{}\t{}\n", t.serial, state_name(t.state));
            continue;
        }
        // Serials are padded to 22 columns so the states line up; a longer serial is not cut.
        std::string line = fmt::format("{:<22} {}", t.serial, state_name(t.state));
        append_word(line, "", t.devpath, false);
        // Names come from the device's banner, which adb has only once the device talks to it.
        if (t.phone && has_banner(t.state)) {
            append_word(line, "product:", t.phone->product, false);
            append_word(line, "model:", t.phone->model, true);
            append_word(line, "device:", t.phone->device, false);
        }
        text += fmt::format("{} transport_id:{}\n", line, t.transport_id);
    }
    // The extra newline leaves a blank line after the list, also when there are no devices.
    return text + "\n";
}

}  // namespace talvio::phone_sim
