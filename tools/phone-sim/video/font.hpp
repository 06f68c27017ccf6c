#pragma once

// A 5×7 bitmap font for printable ASCII, drawn scaled up; anything else shows as '?'.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace talvio::phone_sim::font {

inline constexpr int kGlyphWidth = 5;
inline constexpr int kGlyphHeight = 7;
// A glyph's cell with its spacing; text advances by kCellWidth * scale.
inline constexpr int kCellWidth = 6;
inline constexpr int kCellHeight = 9;

// Rows from the top; bit 4 is the leftmost column.
using Glyph = std::array<std::uint8_t, kGlyphHeight>;

const Glyph& glyph(char c);

// The text as the font can show it: newlines kept, other control characters as spaces, each
// UTF-8 sequence as one '?'.
std::string printable(std::string_view text);

}  // namespace talvio::phone_sim::font
