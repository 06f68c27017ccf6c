/*
 * Keeps video dimensions even and caps the longer side while holding the aspect ratio.
 */
#include "video/video_size.hpp"

#include <algorithm>

namespace talvio::phone_sim {

int even_size(int length) {
    return std::max(2, length & ~1);
}

VideoSize fit_within(VideoSize screen, int max_size) {
    int longer = std::max(screen.width, screen.height);
    if (max_size <= 0 || longer <= max_size) {
        return {even_size(screen.width), even_size(screen.height)};
    }
    // Rounds to nearest in 64 bits: 1080x2340 capped at 1000 gives 461.5, so 462, by 1000.
    auto scaled = [&](int side) {
        return static_cast<int>((static_cast<long long>(side) * max_size + longer / 2) / longer);
    };
    return {even_size(scaled(screen.width)), even_size(scaled(screen.height))};
}

}  // namespace talvio::phone_sim
