#pragma once

// H.264 byte streams in Annex B form: NAL units each behind a 00 00 01 or 00 00 00 01 start code.

#include <cstdint>
#include <span>
#include <vector>

namespace talvio::phone_sim {

namespace nal_type {
inline constexpr int kSlice = 1;
inline constexpr int kIdrSlice = 5;
inline constexpr int kSei = 6;
inline constexpr int kSps = 7;
inline constexpr int kPps = 8;
inline constexpr int kAccessUnitDelimiter = 9;
}  // namespace nal_type

// The NAL units without their start codes or the zero bytes that pad before one.
std::vector<std::span<const std::uint8_t>> split_nal_units(std::span<const std::uint8_t> stream);

inline int type_of(std::span<const std::uint8_t> nal) {
    return nal.empty() ? -1 : nal[0] & 0x1F;
}

// Appends the unit behind a four-byte start code.
void append_nal_unit(std::vector<std::uint8_t>& stream, std::span<const std::uint8_t> nal);

// The parameter sets of an avcC record (an MP4 decoder configuration) as Annex B; empty when
// the record is malformed.
std::vector<std::uint8_t> avcc_to_annex_b(std::span<const std::uint8_t> record);

}  // namespace talvio::phone_sim
