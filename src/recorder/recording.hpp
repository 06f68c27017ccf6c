#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "recorder/buffered_file.hpp"
#include "recorder/movie_writer.hpp"
#include "recorder/recorder_slot.hpp"

namespace talvio {

// A recording into movie files named after `base`. It waits for a key frame with parameter sets
// before opening its first file, and starts a new file when a key frame comes with parameter
// sets other than the open file's (the phone's encoder restarted, as when the screen turns).
class MovieRecording final : public Recording {
  public:
    MovieRecording(std::filesystem::path base, bool with_sound,
                   std::size_t buffer_size = BufferedFile::kBufferSize);

    std::expected<void, std::string> write_video(const VideoFrame& frame) override;
    std::expected<void, std::string> write_audio(std::uint64_t pts,
                                                 std::span<const std::uint8_t> frames) override;
    RecordingEnd finish(std::optional<std::string> error) override;

    bool writing() const { return file_.has_value(); }

  private:
    std::expected<void, std::string> video(const VideoFrame& frame);

    std::filesystem::path base_;
    bool with_sound_;
    std::size_t buffer_size_;
    std::vector<std::filesystem::path> finished_;
    std::optional<MovieWriter> file_;
    std::uint32_t files_started_ = 0;
};

inline constexpr const char* kAlreadyRecording = "Already recording.";

// Puts the recording into an empty slot: "Already recording." when one is there, the lock's
// own text when it is poisoned.
std::expected<void, std::string> arm_recording(RecorderSlot& slot,
                                               std::unique_ptr<Recording> recording);

}  // namespace talvio
