#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "recorder/boxes.hpp"
#include "recorder/buffered_file.hpp"

namespace talvio {

inline constexpr const char* kNoParameterSets = "the video stream has no SPS/PPS";
inline constexpr std::size_t kMaxParameterSet = 0xFFFF;

// One QuickTime movie being written: H.264 video and, optionally, 48 kHz 16-bit stereo sound.
// Samples go into one media data box in arrival order; the tables stay in memory and become the
// movie header box when the file is finished.
class MovieWriter {
  public:
    struct Options {
        std::span<const std::uint8_t> config;  // Annex-B parameter sets
        std::uint32_t width = 0, height = 0;
        std::uint64_t start_time = 0;  // microseconds: the file's time zero
        bool with_sound = false;
        std::size_t buffer_size = BufferedFile::kBufferSize;
    };

    // Fails with kNoParameterSets, creating nothing, when the configuration lacks an SPS or a PPS.
    static std::expected<MovieWriter, std::string> create(const std::filesystem::path& path,
                                                          const Options& options);

    // Parameter sets and delimiters are left out; a payload of nothing else writes nothing.
    std::expected<void, std::string> write_video(std::uint64_t pts, bool key,
                                                 std::span<const std::uint8_t> payload);
    // Whole 4-byte frames; gaps of more than 40 ms become silence, sound before the start is cut.
    std::expected<void, std::string> write_sound(std::uint64_t pts,
                                                 std::span<const std::uint8_t> payload);
    // Appends the movie header and patches the media data size. The file is closed either way.
    std::expected<void, std::string> finish();

    const std::filesystem::path& path() const { return path_; }
    const std::vector<std::uint8_t>& config() const { return config_; }
    bool with_sound() const { return sound_chunks_.has_value(); }

    // The movie header as it would be written now.
    Bytes movie_header() const;

  private:
    MovieWriter(std::filesystem::path path, BufferedFile file)
        : path_(std::move(path)), file_(std::move(file)) {}
    std::expected<void, std::string> append(std::span<const std::uint8_t> bytes);

    std::filesystem::path path_;
    BufferedFile file_;
    std::vector<std::uint8_t> config_, sps_, pps_;
    std::vector<VideoSample> video_samples_;
    std::optional<std::vector<SoundChunk>> sound_chunks_;
    std::uint64_t sound_frames_ = 0;
    std::uint64_t position_ = kSamplesStart;
    std::uint32_t width_ = 0, height_ = 0;
    std::uint64_t start_time_ = 0;
    bool finished_ = false;
};

}  // namespace talvio
