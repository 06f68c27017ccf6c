#pragma once

#include <cstdint>
#include <span>

namespace talvio {

// SipHash-c-d of the bytes under the 128-bit key (k0, k1); session ids use SipHash-1-3.
std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                      std::span<const std::uint8_t> bytes);

// A new session id: 31 random bits, from the clock hashed under keys from the system's random
// source, so that two sessions at once never share a tunnel name.
std::uint32_t new_scid();

}  // namespace talvio
