#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio/audio_output.hpp"
#include "lib/events.hpp"
#include "recorder/recorder_slot.hpp"
#include "session/socket.hpp"

namespace talvio {

// What the phone's first four bytes on the sound socket mean for the user: nothing when it plays
// (raw sound), else why there is no sound.
std::optional<std::string> audio_codec_problem(std::uint32_t codec_id);

inline constexpr std::uint32_t kRawAudioCodec = 0x00726177;  // "\0raw"
// A raw sound packet holds a few milliseconds; this is seconds of it. A phone announcing more
// is not believed: its sound ends there.
inline constexpr std::uint32_t kMaxAudioPayload = 1024 * 1024;

using AudioOpener = std::function<std::expected<std::unique_ptr<AudioOutput>, std::string>(
    std::shared_ptr<SharedSoundQueue>, std::shared_ptr<std::atomic<bool>>)>;

struct AudioInputs {
    std::string serial;
    Socket audio;
    std::shared_ptr<std::atomic<bool>> muted;
    std::shared_ptr<RecorderSlot> recorder;
    EventSink* events;
    AudioOpener open_output = open_audio_output;
    std::string window = {};  // whose page started the session
};

// Reads the session's sound until the stream ends, playing it and handing it to a recording.
// Tells the page once whether sound plays. Runs on its own detached thread.
void start_audio_thread(AudioInputs inputs);

// The thread's body, for tests.
void receive_audio(AudioInputs& inputs);

}  // namespace talvio
