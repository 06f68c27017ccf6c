#pragma once

#include <cstdint>
#include <span>

namespace talvio {

// The bytes as one big-endian unsigned number (at most 8 of them).
inline std::uint64_t read_be(std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    for (std::uint8_t b : bytes) value = (value << 8) | b;
    return value;
}

}  // namespace talvio
