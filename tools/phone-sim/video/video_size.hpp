#pragma once

// Video sizes: H.264 in I420 needs even widths and heights.

namespace talvio::phone_sim {

struct VideoSize {
    int width = 0, height = 0;
    friend bool operator==(const VideoSize&, const VideoSize&) = default;
};

// Rounds down to an even number, at least 2.
int even_size(int length);

// The size the phone sends when asked for at most `max_size` pixels on the longer side (0: no
// limit): the aspect ratio kept, both sides even.
VideoSize fit_within(VideoSize screen, int max_size);

}  // namespace talvio::phone_sim
