/*
 * Makes session ids by hashing the current time with SipHash under two fresh random keys. new_scid
 * gathers the clock and keys, siphash feeds the bytes through SipState in 8-byte blocks, and the
 * result is cut to 31 bits. Nothing is kept between calls.
 */
#include "session/scid.hpp"

#include <chrono>

#include "bridge/access.hpp"

#if defined(__linux__)
#include <sys/random.h>
#endif

namespace talvio {

namespace {

// `b` must be from 1 to 63, as a shift by 64 is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

// The four words are mixed in place; each step reads what earlier ones wrote, so their order is
// part of the algorithm.
struct SipState {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
};

// Goes from the last byte down, so p[0] ends up lowest on any machine: 01 02 followed by zeros
// gives 0x0201.
std::uint64_t read_le64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

std::uint64_t random_u64() {
    std::uint64_t value = 0;
#if defined(__linux__)
    std::size_t filled = 0;
    auto* bytes = reinterpret_cast<std::uint8_t*>(&value);
    // getrandom may deliver fewer bytes than asked, so each call carries on behind those already
    // filled.
    while (filled < sizeof value) {
        ssize_t got = getrandom(bytes + filled, sizeof value - filled, 0);
        if (got > 0) filled += static_cast<std::size_t>(got);
    }
#else
    std::string hex = random_secret(8);
    value = std::stoull(hex, nullptr, 16);
#endif
    return value;
}

}  // namespace

std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                      std::span<const std::uint8_t> bytes) {
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    std::size_t whole = bytes.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        std::uint64_t m = read_le64(bytes.data() + i);
        s.v3 ^= m;
        for (int r = 0; r < c_rounds; ++r) s.round();
        s.v0 ^= m;
    }
    // The last block holds the length modulo 256 in its top byte and up to 7 left-over bytes
    // below. For 11 bytes, bytes 8 to 10 go in at shifts 0, 8 and 16, under 11 << 56.
    std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xFF) << 56;
    for (std::size_t i = whole; i < bytes.size(); ++i)
        last |= static_cast<std::uint64_t>(bytes[i]) << (8 * (i - whole));
    s.v3 ^= last;
    for (int r = 0; r < c_rounds; ++r) s.round();
    s.v0 ^= last;
    s.v2 ^= 0xFF;
    for (int r = 0; r < d_rounds; ++r) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint32_t new_scid() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    std::uint64_t value = nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
    std::uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    // Clearing the top bit keeps the id within 0 to 2147483647, so it also fits a signed 32-bit
    // integer.
    return static_cast<std::uint32_t>(siphash(1, 3, random_u64(), random_u64(), bytes) &
                                      0x7FFFFFFF);
}

}  // namespace talvio
