#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace talvio {

// The units of an H.264 Annex-B byte stream, without start codes. Zero bytes before a start code
// are dropped (the extra zero of 4-byte start codes), bytes before the first start code are
// ignored, a payload with no start code is one unit, and empty units are left out.
std::vector<std::span<const std::uint8_t>> split_annexb(std::span<const std::uint8_t> payload);

// The unit's type: the low 5 bits of its first byte.
inline int nal_type(std::span<const std::uint8_t> unit) {
    return unit.empty() ? -1 : unit[0] & 0x1f;
}

// Whether the payload holds a coded picture (a slice unit, types 1 to 5).
bool has_picture(std::span<const std::uint8_t> payload);

inline constexpr int kNalSps = 7;
inline constexpr int kNalPps = 8;
inline constexpr int kNalDelimiter = 9;

}  // namespace talvio
