#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "audio/sound_queue.hpp"

namespace talvio {

// The phone's sound playing on the computer's default output device. Dropping it stops playback.
class AudioOutput {
  public:
    virtual ~AudioOutput() = default;
};

// Opens the default output device for 48 kHz stereo from the queue; the error is the sound
// layer's text ("no default output device", "unsupported sample format i24", ...).
std::expected<std::unique_ptr<AudioOutput>, std::string> open_audio_output(
    std::shared_ptr<SharedSoundQueue> queue, std::shared_ptr<std::atomic<bool>> muted);

// A device's offer as the sound layer reports it.
struct DeviceOffer {
    unsigned channels = 0;
    std::vector<unsigned> rates;
    unsigned preferred_rate = 0;
    unsigned long formats = 0;  // bit set of the layer's sample formats
};

struct StreamChoice {
    unsigned channels;
    unsigned rate;
    unsigned long format;  // one bit
};

// 32-bit float, two or more channels at 48 kHz when offered; else the device's own default.
StreamChoice choose_stream(const DeviceOffer& offer);

// The name of a sample format the output cannot feed, e.g. "i24"; empty for the ones it can.
std::string unsupported_format_name(unsigned long format);

}  // namespace talvio
