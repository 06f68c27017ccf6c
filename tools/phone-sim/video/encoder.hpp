#pragma once

// The phone's screen as H.264 through libavcodec and libx264: constrained baseline, no
// B-frames, a key frame every two seconds, one packet per frame, constant quality capped at the
// bit rate. Failures throw EncoderError.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "video/frame.hpp"

namespace talvio::phone_sim {

class EncoderError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One whole access unit, every slice of one frame, in Annex B with four-byte start codes and
// without parameter sets; those are in H264Encoder::config().
struct Packet {
    std::vector<std::uint8_t> annexb;
    bool key = false;
    std::int64_t pts_us = 0;
};

// Keeps libav's informational lines (libx264's banner among them) off stderr, for the whole
// process: the simulated server's output is its log. Warnings and errors still show.
void quiet_codec_logs();

class H264Encoder {
  public:
    // Odd sizes are rounded down to even ones; a bit rate of 0 sets no cap. Throws EncoderError
    // when libavcodec has no libx264 or refuses the settings.
    H264Encoder(int width, int height, int fps = 60, std::int64_t bit_rate = 8'000'000);
    ~H264Encoder();
    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    int fps() const { return fps_; }

    // SPS then PPS, each behind 00 00 00 01: the stream's codec configuration.
    std::vector<std::uint8_t> config() const { return config_; }

    // A frame of another size is scaled to the encoder's. Presentation times must grow; one
    // that does not is moved just past the previous one. With no encoder delay this gives one
    // packet per frame, but callers should take any number.
    std::vector<Packet> encode(const Frame& frame, std::int64_t pts_us);

    // A fresh encoder, as for a new session: new config(), and the next frame is a key frame.
    void restart();
    // The same at a new size, as when the phone turns.
    void restart(int width, int height);

  private:
    struct Codec;

    void open();
    std::vector<Packet> drain();

    int width_, height_, fps_;
    std::int64_t bit_rate_;
    std::vector<std::uint8_t> config_;
    std::int64_t last_pts_ = 0;
    bool any_pts_ = false;
    std::unique_ptr<Codec> codec_;
};

}  // namespace talvio::phone_sim
