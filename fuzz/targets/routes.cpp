// The phone's `ip route` table, for the address to connect to over Wi-Fi.

#include <charconv>
#include <cstdint>

#include "fuzz_support.hpp"
#include "lib/text.hpp"
#include "lib/wireless.hpp"

namespace {

constexpr std::size_t kRoutesLimit = 1024 * 1024;

// Four decimal numbers from 0 to 255 without leading zeros, separated by full stops.
bool dotted_ipv4(std::string_view text) {
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (!text.starts_with('.')) return false;
            text.remove_prefix(1);
        }
        unsigned value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        std::size_t digits = static_cast<std::size_t>(end - text.data());
        if (error != std::errc() || digits == 0 || digits > 3 || value > 255) return false;
        if (digits > 1 && text[0] == '0') return false;
        text.remove_prefix(digits);
    }
    return text.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talvio;
    if (size > kRoutesLimit) return 0;
    std::string_view routes = fuzz::text_of(data, size);
    auto address = wifi_address(routes);
    if (!address) return 0;
    FUZZ_CHECK(dotted_ipv4(*address));
    FUZZ_CHECK(routes.find(*address) != std::string_view::npos);
    // It becomes an adb argument: nothing adb would read as an option.
    FUZZ_CHECK(!connect_target(*address).starts_with('-'));
    return 0;
}
