#pragma once

// A colour as the encoder stores it: BT.601 limited range, the range H.264 players assume when
// the stream says nothing else.

#include <cstdint>

namespace talvio::phone_sim {

struct Yuv {
    std::uint8_t y = 16, u = 128, v = 128;
    friend constexpr bool operator==(const Yuv&, const Yuv&) = default;
};

constexpr Yuv rgb(int r, int g, int b) {
    auto round = [](double value) {
        int whole = static_cast<int>(value + 0.5);
        return static_cast<std::uint8_t>(whole < 0 ? 0 : whole > 255 ? 255 : whole);
    };
    return {round(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255),
            round(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255),
            round(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255)};
}

// `over` laid on `under` with opacity t in [0, 1].
constexpr Yuv mix(Yuv under, Yuv over, float t) {
    auto channel = [t](std::uint8_t a, std::uint8_t b) {
        return static_cast<std::uint8_t>(static_cast<float>(a) + (b - a) * t + 0.5f);
    };
    return {channel(under.y, over.y), channel(under.u, over.u), channel(under.v, over.v)};
}

}  // namespace talvio::phone_sim
