#include "lib/text.hpp"

#include <cstdint>

namespace talvio {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of s, or 0 when it is not valid.
// Follows the well-formed byte table of Unicode: no overlongs, surrogates or values past U+10FFFF.
std::size_t valid_sequence(std::string_view s) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    std::uint8_t b0 = byte(0);
    if (b0 < 0x80) return 1;
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (s.size() < len) return 0;
    if (byte(1) < lo || byte(1) > hi) return 0;
    for (std::size_t i = 2; i < len; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    return len;
}

// How many bytes of an invalid sequence one replacement character stands for: the longest
// prefix of a valid sequence, at least one byte (the "maximal subpart" practice).
std::size_t maximal_subpart(std::string_view s) {
    for (std::size_t n = std::min<std::size_t>(3, s.size()); n > 1; --n) {
        std::string probe(s.substr(0, n));
        // Complete the prefix with continuation bytes that are valid for any lead.
        std::uint8_t b0 = static_cast<std::uint8_t>(probe[0]);
        std::size_t want = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
        if (n >= want) continue;
        for (std::size_t i = n; i < want; ++i) probe.push_back('\x80');
        if (valid_sequence(probe) == want) return n;
    }
    return 1;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t n = valid_sequence(bytes);
        if (n > 0) {
            out.append(bytes.substr(0, n));
        } else {
            n = maximal_subpart(bytes);
            out.append(kReplacement);
        }
        bytes.remove_prefix(n);
    }
    return out;
}

}  // namespace talvio
