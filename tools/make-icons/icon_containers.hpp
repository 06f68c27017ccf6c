#pragma once

// Icon container writers, kept free of Qt so they can be tested on raw bytes.
// Every payload must be a square PNG; its size is read from the PNG header so
// the directory entries can never disagree with the images they describe.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace talvio::icons {

using Bytes = std::vector<std::uint8_t>;

struct PngSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Width and height from the IHDR chunk, or nothing if the bytes are not a PNG.
std::optional<PngSize> read_png_size(std::span<const std::uint8_t> png);

// Windows .ico holding the PNGs as-is (allowed since Vista). Sizes 1..256.
// Throws std::invalid_argument on an empty list or an unusable payload.
Bytes make_ico(std::span<const Bytes> pngs);

// Apple .icns with PNG payloads. Sizes 16, 32, 64, 128, 256, 512 and 1024 map
// to the non-retina element types. Throws std::invalid_argument otherwise.
Bytes make_icns(std::span<const Bytes> pngs);

}  // namespace talvio::icons
