/*
 * Cuts an Annex-B payload into units by scanning for start codes, and looks for a picture among
 * them. The units are views into the caller's payload, so they hold only while its bytes do.
 */
#include "recorder/annexb.hpp"

#include <cstring>

namespace talvio {

namespace {

// Offset of the next 00 00 01 at or after `from`, or `size` when there is none.
std::size_t find_start_code(const std::uint8_t* data, std::size_t size, std::size_t from) {
    std::size_t i = from;
    while (i + 3 <= size) {
        // memchr finds the 01 quickly; the two zeros before it are checked afterwards.
        const void* one = std::memchr(data + i + 2, 1, size - i - 2);
        if (!one) return size;
        // In 00 00 00 01 the 01 is at index 3, so the start code begins at 1 and the first zero is
        // left to the caller.
        std::size_t at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(one) - data) - 2;
        if (data[at] == 0 && data[at + 1] == 0) return at;
        i = at + 1;
    }
    return size;
}

}  // namespace

std::vector<std::span<const std::uint8_t>> split_annexb(std::span<const std::uint8_t> payload) {
    std::vector<std::span<const std::uint8_t>> units;
    const std::uint8_t* data = payload.data();
    const std::size_t size = payload.size();
    if (size < 3) {
        if (size > 0) units.push_back(payload);
        return units;
    }
    bool found = false;
    std::size_t open = 0;
    std::size_t at = find_start_code(data, size, 0);
    while (at < size) {
        if (found) {
            // For 00 00 00 01 67 42 00 00 00 01 the second start code is found at 7; trimming the
            // zero at 6 leaves the unit 67 42.
            std::size_t end = at;
            while (end > open && data[end - 1] == 0) --end;
            if (end > open) units.push_back(payload.subspan(open, end - open));
        }
        found = true;
        open = at + 3;
        at = find_start_code(data, size, open);
    }
    if (!found) {
        units.push_back(payload);
    } else if (open < size) {
        // The last unit runs to the end of the payload, with any zeros there kept.
        units.push_back(payload.subspan(open));
    }
    return units;
}

bool has_picture(std::span<const std::uint8_t> payload) {
    for (auto unit : split_annexb(payload)) {
        int type = nal_type(unit);
        if (type >= 1 && type <= 5) return true;
    }
    return false;
}

}  // namespace talvio
