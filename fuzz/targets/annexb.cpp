// Splitting the phone's H.264 packets into their units, as a recording does for every frame.

#include <cstdint>
#include <vector>

#include "fuzz_support.hpp"
#include "recorder/annexb.hpp"
#include "session/relay.hpp"

namespace {

// The same split, written the plain way: every 00 00 01 starts a unit.
std::vector<std::pair<std::size_t, std::size_t>> plain_split(const std::uint8_t* data,
                                                             std::size_t size) {
    std::vector<std::size_t> codes;
    // Written as i + 3 <= size because size - 3 would wrap around for inputs under three bytes.
    for (std::size_t i = 0; i + 3 <= size; ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            codes.push_back(i);
            // With the loop's ++i this steps over the whole code.
            i += 2;
        }
    std::vector<std::pair<std::size_t, std::size_t>> units;
    // Without any start code the whole input is one unit, and empty input gives none.
    if (codes.empty()) {
        if (size > 0) units.push_back({0, size});
        return units;
    }
    for (std::size_t k = 0; k < codes.size(); ++k) {
        std::size_t begin = codes[k] + 3;
        std::size_t end = k + 1 < codes.size() ? codes[k + 1] : size;
        // Zeros before the next code belong to no unit, which also covers four-byte codes. 00 00
        // 01 65 AA 00 00 00 01 41 has codes at 0 and 6 and gives [3, 5) and [9, 10). The last unit
        // keeps its trailing zeros.
        if (k + 1 < codes.size())
            while (end > begin && data[end - 1] == 0) --end;
        // Two codes in a row leave nothing between them, and no unit.
        if (end > begin) units.push_back({begin, end});
    }
    return units;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talvio;
    if (size > kMaxVideoPayload) return 0;
    auto units = split_annexb(std::span(data, size));
    const std::uint8_t* previous_end = data;
    for (auto unit : units) {
        // Inside the payload, in order, not overlapping, not empty.
        FUZZ_CHECK(!unit.empty());
        FUZZ_CHECK(unit.data() >= previous_end);
        FUZZ_CHECK(unit.data() + unit.size() <= data + size);
        previous_end = unit.data() + unit.size();
    }
    auto plain = plain_split(data, size);
    // Has to come before the loop, which indexes plain by the positions of units.
    FUZZ_CHECK(units.size() == plain.size());
    for (std::size_t k = 0; k < units.size(); ++k) {
        FUZZ_CHECK(static_cast<std::size_t>(units[k].data() - data) == plain[k].first);
        FUZZ_CHECK(units[k].size() == plain[k].second - plain[k].first);
    }
    // H.264 unit types 1 to 5 carry coded picture data; has_picture() must agree with looking at
    // each unit.
    bool picture = false;
    for (auto unit : units) picture = picture || (nal_type(unit) >= 1 && nal_type(unit) <= 5);
    FUZZ_CHECK(has_picture(std::span(data, size)) == picture);
    return 0;
}
