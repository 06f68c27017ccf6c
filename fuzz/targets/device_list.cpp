// The answer of `adb devices -l`.

#include <algorithm>
#include <cstdint>

#include "fuzz_support.hpp"
#include "lib/devices.hpp"
#include "lib/text.hpp"

namespace {

// adb's answer is read whole; this is far more than any listing of phones.
constexpr std::size_t kListingLimit = 1024 * 1024;

bool has_line_break_or_space(std::string_view word) {
    return word.find_first_of(" \t\n\v\f\r") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talvio;
    if (size > kListingLimit) return 0;
    std::string_view listing = fuzz::text_of(data, size);
    auto devices = parse_device_list(listing);
    // One record at most per line after the header.
    FUZZ_CHECK(devices.size() <=
               static_cast<std::size_t>(std::count(listing.begin(), listing.end(), '\n')));
    for (const DeviceRecord& device : devices) {
        FUZZ_CHECK(!device.serial.empty());
        FUZZ_CHECK(!has_line_break_or_space(device.serial));
        FUZZ_CHECK(!device.state.empty());
        FUZZ_CHECK(!has_line_break_or_space(device.state));
        FUZZ_CHECK(listing.find(device.serial) != std::string_view::npos);
        if (device.model) {
            FUZZ_CHECK(device.model->find_first_of("_\t\n\v\f\r") == std::string::npos);
        }
        FUZZ_CHECK(device.wireless ==
                   (device.serial.find(':') != std::string::npos ||
                    device.serial.find("._adb-tls-connect.") != std::string::npos));
        FUZZ_CHECK(device.hint == state_hint(device.state));
        // The page gets each record as JSON text, whatever bytes adb printed.
        std::string json = device_json(device).dump(-1, ' ', false, Json::error_handler_t::replace);
        FUZZ_CHECK(is_utf8(json));
        FUZZ_CHECK(json.find('\n') == std::string::npos);
    }
    return 0;
}
