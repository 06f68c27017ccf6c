#pragma once

// Drawing on an I420 frame. Chroma is taken from the pixel at the top left of each 2×2 block,
// so shapes on even coordinates get clean colour edges. Everything is clipped to the frame.

#include <string_view>

#include "video/color.hpp"
#include "video/frame.hpp"

namespace talvio::phone_sim {

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

class Canvas {
  public:
    explicit Canvas(Frame& frame) : frame_(frame) {}

    void fill(Yuv color);
    void fill_rect(Rect rect, Yuv color);
    void frame_rect(Rect rect, int thickness, Yuv color);
    void fill_circle(int cx, int cy, int radius, Yuv color);
    void ring(int cx, int cy, int radius, int thickness, Yuv color);
    // A segment with round ends, `radius` pixels either side of the line.
    void thick_line(int x0, int y0, int x1, int y1, float radius, Yuv color);
    void triangle(int x0, int y0, int x1, int y1, int x2, int y2, Yuv color);
    // Draws the font's glyphs with (x, y) the top left of the first cell; returns the width.
    int text(int x, int y, int scale, std::string_view text, Yuv color);

    static int text_width(std::string_view text, int scale);

  private:
    void plot(int x, int y, Yuv color);

    Frame& frame_;
};

}  // namespace talvio::phone_sim
