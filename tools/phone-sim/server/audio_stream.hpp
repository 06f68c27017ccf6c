#pragma once

// The audio socket: the codec id of raw PCM, then a packet every 10 ms of 480 frames of 48 kHz
// stereo s16le, a 440 Hz sine at -12 dBFS, timed by the clock the video uses. A scenario may
// answer another codec id instead, which ends the sound stream.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace talvio::phone_sim {

constexpr std::uint32_t kRawAudioCodec = 0x00726177;  // "\0raw"
constexpr int kAudioRate = 48000;
constexpr int kFramesPerPacket = 480;
constexpr double kToneHz = 440.0;
constexpr double kToneDbfs = -12.0;

// The payload of the packet that starts at frame `first_frame` of the tone.
std::string tone_payload(std::int64_t first_frame);

// Streams until the computer goes away or `stop` says so. `codec_id` replaces raw when set.
void run_audio(int fd, std::chrono::steady_clock::time_point origin,
               std::optional<std::uint32_t> codec_id, const std::function<bool()>& stop);

}  // namespace talvio::phone_sim
