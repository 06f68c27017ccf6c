#pragma once

// A pre-encoded H.264 clip (an Annex B elementary stream, as `ffmpeg -f h264` writes it) cut
// into what a phone would send: its parameter sets once, then one packet per picture.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace talvio::phone_sim {

class ClipError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Every NAL unit of one picture, each behind 00 00 00 01, without SPS, PPS or delimiters.
struct AccessUnit {
    std::vector<std::uint8_t> annexb;
    bool key = false;  // holds an IDR slice
};

struct Clip {
    // Each distinct SPS and PPS in the order they first appear, behind 00 00 00 01.
    std::vector<std::uint8_t> config;
    std::vector<AccessUnit> units;
};

// Throws ClipError when the stream has no SPS or PPS, no picture, or does not start with an IDR
// picture (a replay loops back to its first picture, which must be decodable on its own).
Clip split_clip(std::span<const std::uint8_t> stream);

}  // namespace talvio::phone_sim
