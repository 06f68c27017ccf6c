/*
 * Converts integers to and from bytes, highest byte first, whatever the host's own order.
 */
#pragma once

// Big-endian numbers on the server's sockets.

#include <cstdint>
#include <string>

namespace talvio::phone_sim {

template <class T>
void put_be(std::string& out, T value) {
    // A 16-bit 0x1234 is shifted by 8, then 0, which appends 0x12 and 0x34.
    for (int shift = (sizeof(T) - 1) * 8; shift >= 0; shift -= 8)
        out += static_cast<char>((static_cast<std::uint64_t>(value) >> shift) & 0xFF);
}

template <class T>
T get_be(const unsigned char* bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value = (value << 8) | bytes[i];
    return static_cast<T>(value);
}

}  // namespace talvio::phone_sim
