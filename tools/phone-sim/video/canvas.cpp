/*
 * Draws solid shapes and text straight into the planes of a frame it borrows, so the Frame must
 * outlive the Canvas. Rectangles write whole runs of bytes, and frame_rect and text are built from
 * them. Circles, rings, lines and triangles test the pixels of their bounding box and hand those
 * inside to plot. Nothing is blended: later drawing replaces earlier.
 */
#include "video/canvas.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "video/font.hpp"

namespace talvio::phone_sim {

void Canvas::plot(int x, int y, Yuv color) {
    if (x < 0 || y < 0 || x >= frame_.width || y >= frame_.height) return;
    frame_.y[static_cast<std::size_t>(y) * frame_.width + x] = color.y;
    // True when either coordinate is odd. (4, 6) sets the chroma sample at (2, 3), while (5, 6)
    // changes brightness only, so a line one pixel wide on an odd column keeps the colour beneath
    // it.
    if ((x | y) & 1) return;
    auto at = static_cast<std::size_t>(y / 2) * frame_.chroma_width() + x / 2;
    frame_.u[at] = color.u;
    frame_.v[at] = color.v;
}

void Canvas::fill(Yuv color) {
    std::memset(frame_.y.data(), color.y, frame_.y.size());
    std::memset(frame_.u.data(), color.u, frame_.u.size());
    std::memset(frame_.v.data(), color.v, frame_.v.size());
}

void Canvas::fill_rect(Rect rect, Yuv color) {
    int x0 = std::max(rect.x, 0), y0 = std::max(rect.y, 0);
    int x1 = std::min(rect.x + rect.width, frame_.width);
    int y1 = std::min(rect.y + rect.height, frame_.height);
    // Covers empty, negative and fully off-frame rectangles. memset takes an unsigned length, so a
    // negative width would become a huge one.
    if (x0 >= x1 || y0 >= y1) return;
    // Rectangles are most of every frame: whole rows at once.
    for (int y = y0; y < y1; ++y) {
        std::memset(&frame_.y[static_cast<std::size_t>(y) * frame_.width + x0], color.y, x1 - x0);
    }
    // Rounding up selects the blocks whose top left pixel lies inside, the same rule as in plot.
    // Columns 3 to 6 (x0 = 3, x1 = 7) give cx 2 and 3, the blocks that start at columns 4 and 6.
    int cx0 = (x0 + 1) / 2, cx1 = (x1 + 1) / 2, cy0 = (y0 + 1) / 2, cy1 = (y1 + 1) / 2;
    for (int cy = cy0; cy < cy1; ++cy) {
        auto at = static_cast<std::size_t>(cy) * frame_.chroma_width() + cx0;
        std::memset(&frame_.u[at], color.u, cx1 - cx0);
        std::memset(&frame_.v[at], color.v, cx1 - cx0);
    }
}

// The border lies inside the rectangle. The bars overlap at the corners, which does not show with
// a solid colour.
void Canvas::frame_rect(Rect rect, int thickness, Yuv color) {
    fill_rect({rect.x, rect.y, rect.width, thickness}, color);
    fill_rect({rect.x, rect.y + rect.height - thickness, rect.width, thickness}, color);
    fill_rect({rect.x, rect.y, thickness, rect.height}, color);
    fill_rect({rect.x + rect.width - thickness, rect.y, thickness, rect.height}, color);
}

void Canvas::fill_circle(int cx, int cy, int radius, Yuv color) {
    // Compares squared distances, which needs no root, in long long so that a large radius does
    // not overflow. With radius 2 the offset (1, 1) is in, 2 <= 4, and (2, 1) is out, 5 > 4.
    // Radius 0 draws one pixel.
    long long limit = static_cast<long long>(radius) * radius;
    for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx)
            if (static_cast<long long>(dx) * dx + static_cast<long long>(dy) * dy <= limit)
                plot(cx + dx, cy + dy, color);
}

void Canvas::ring(int cx, int cy, int radius, int thickness, Yuv color) {
    long long outer = static_cast<long long>(radius) * radius;
    // The thickness grows inward from the radius: radius 5 and thickness 2 draw the pixels with 9
    // < d <= 25.
    long long inner = static_cast<long long>(radius - thickness) * (radius - thickness);
    for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx) {
            long long d = static_cast<long long>(dx) * dx + static_cast<long long>(dy) * dy;
            if (d <= outer && d > inner) plot(cx + dx, cy + dy, color);
        }
}

void Canvas::thick_line(int x0, int y0, int x1, int y1, float radius, Yuv color) {
    // Rounded up so that the box also holds the edge pixels of a fractional radius.
    int pad = static_cast<int>(std::ceil(radius));
    int left = std::min(x0, x1) - pad, right = std::max(x0, x1) + pad;
    int top = std::min(y0, y1) - pad, bottom = std::max(y0, y1) + pad;
    float dx = static_cast<float>(x1 - x0), dy = static_cast<float>(y1 - y0);
    float length2 = dx * dx + dy * dy;
    // The box is cut to the frame before looping, so a line reaching far outside costs no extra
    // steps.
    for (int y = std::max(top, 0); y <= std::min(bottom, frame_.height - 1); ++y)
        for (int x = std::max(left, 0); x <= std::min(right, frame_.width - 1); ++x) {
            float px = static_cast<float>(x - x0), py = static_cast<float>(y - y0);
            // t is the place on the segment nearest to the pixel, 0 at the first end and 1 at the
            // second. Clamping makes the round ends: for (0, 0) to (10, 0) the pixel (13, 0) gives
            // 1.3, clamped to 1, and a distance of 3. A segment of no length becomes a dot,
            // without dividing by zero.
            float t = length2 > 0 ? std::clamp((px * dx + py * dy) / length2, 0.0f, 1.0f) : 0;
            float ex = px - t * dx, ey = py - t * dy;
            if (ex * ex + ey * ey <= radius * radius) plot(x, y, color);
        }
}

void Canvas::triangle(int x0, int y0, int x1, int y1, int x2, int y2, Yuv color) {
    // The sign tells on which side of the line from a to b the point lies; zero means on it.
    auto edge = [](int ax, int ay, int bx, int by, int px, int py) {
        return static_cast<long long>(bx - ax) * (py - ay) -
               static_cast<long long>(by - ay) * (px - ax);
    };
    // Twice the signed area. Its sign gives the direction of the corners, so they may come in
    // either order; corners on one line draw nothing.
    long long area = edge(x0, y0, x1, y1, x2, y2);
    if (area == 0) return;
    for (int y = std::min({y0, y1, y2}); y <= std::max({y0, y1, y2}); ++y)
        for (int x = std::min({x0, x1, x2}); x <= std::max({x0, x1, x2}); ++x) {
            long long a = edge(x0, y0, x1, y1, x, y), b = edge(x1, y1, x2, y2, x, y),
                      c = edge(x2, y2, x0, y0, x, y);
            // Inside means on the same side of the three edges. Pixels exactly on an edge count,
            // so triangles that share an edge both draw it.
            bool inside = area > 0 ? (a >= 0 && b >= 0 && c >= 0) : (a <= 0 && b <= 0 && c <= 0);
            if (inside) plot(x, y, color);
        }
}

// Lit dots become squares of `scale` pixels, the mask 0x10 being the leftmost column: a row of
// 0x18 lights columns 0 and 1. At scale 1, dots on odd coordinates change brightness but not
// colour.
int Canvas::text(int x, int y, int scale, std::string_view text, Yuv color) {
    int pen = x;
    for (char c : text) {
        const auto& rows = font::glyph(c);
        for (int row = 0; row < font::kGlyphHeight; ++row)
            for (int column = 0; column < font::kGlyphWidth; ++column)
                if (rows[row] & (0x10 >> column))
                    fill_rect({pen + column * scale, y + row * scale, scale, scale}, color);
        pen += font::kCellWidth * scale;
    }
    return pen - x;
}

// Equals what text() returns, including the gap after the last character, so a caller can place
// text before drawing it.
int Canvas::text_width(std::string_view text, int scale) {
    return static_cast<int>(text.size()) * font::kCellWidth * scale;
}

}  // namespace talvio::phone_sim
