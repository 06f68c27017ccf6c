#pragma once

// One picture in I420: a full-size luma plane and two quarter-size chroma planes, rows packed.

#include <cstdint>
#include <vector>

namespace talvio::phone_sim {

struct Frame {
    int width = 0, height = 0;  // even
    std::vector<std::uint8_t> y, u, v;

    int chroma_width() const { return width / 2; }
    int chroma_height() const { return height / 2; }

    // Keeps the planes' storage when the size is unchanged, so drawing every frame allocates
    // nothing.
    void resize(int new_width, int new_height) {
        width = new_width;
        height = new_height;
        y.resize(static_cast<std::size_t>(width) * height);
        u.resize(static_cast<std::size_t>(chroma_width()) * chroma_height());
        v.resize(u.size());
    }
};

}  // namespace talvio::phone_sim
