#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "audio/sound_queue.hpp"

// The device callback's arithmetic: resampling from the phone's 48 kHz by linear interpolation,
// mapping stereo onto the device's channels and converting to its sample format. Pure functions
// over the queue and the playback state, so they are tested without a sound device.
namespace talvio {

inline constexpr double kStreamRate = 48000.0;

struct PlaybackState {
    double step = 1.0;  // input frames per output frame: 48000 / device rate
    double position = 1.0;
    StereoFrame previous, current;
    bool primed = false;  // playing; false while waiting for 40 ms of sound
};

inline float to_f32(float x) {
    return x;
}

inline std::int16_t to_i16(float x) {
    float scaled = x * 32768.0f;
    if (scaled > 32767.0f) scaled = 32767.0f;
    if (scaled < -32768.0f) scaled = -32768.0f;
    if (std::isnan(scaled)) return 0;
    return static_cast<std::int16_t>(scaled);
}

inline std::uint16_t to_u16(float x) {
    return static_cast<std::uint16_t>(to_i16(x)) ^ 0x8000;
}

inline std::int32_t to_i32(float x) {
    float scaled = x * 2147483648.0f;
    if (std::isnan(scaled)) return 0;
    if (scaled > 2147483520.0f) return std::numeric_limits<std::int32_t>::max();
    if (scaled < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(scaled);
}

// The next stereo value for one device frame.
inline StereoFrame next_value(PlaybackState& s, SoundQueue& queue, bool muted) {
    if (!s.primed) {
        if (queue.size() < SoundQueue::kStartFrames) return {};
        s.primed = true;
    }
    while (s.position >= 1.0) {
        StereoFrame next;
        if (!queue.pop(next)) {
            // Underrun: back to waiting for a fresh 40 ms.
            s.primed = false;
            s.position = 1.0;
            s.previous = s.current = {};
            return {};
        }
        s.previous = s.current;
        s.current = next;
        s.position -= 1.0;
    }
    auto t = static_cast<float>(s.position);
    StereoFrame value{s.previous.left + (s.current.left - s.previous.left) * t,
                      s.previous.right + (s.current.right - s.previous.right) * t};
    s.position += s.step;
    if (muted) return {};
    return value;
}

// Fills `frames` interleaved device frames of `channels` samples each.
template <typename Sample, Sample (*Convert)(float)>
void render(PlaybackState& s, SoundQueue& queue, bool muted, unsigned channels, Sample* out,
            std::size_t frames) {
    for (std::size_t f = 0; f < frames; ++f) {
        StereoFrame v = next_value(s, queue, muted);
        Sample* frame = out + f * channels;
        if (channels == 1) {
            frame[0] = Convert((v.left + v.right) * 0.5f);
            continue;
        }
        frame[0] = Convert(v.left);
        frame[1] = Convert(v.right);
        for (unsigned c = 2; c < channels; ++c) frame[c] = Convert(0.0f);
    }
}

}  // namespace talvio
