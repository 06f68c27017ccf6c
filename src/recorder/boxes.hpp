#pragma once

// The QuickTime boxes of a recording, as pure functions from values to bytes. Every integer is
// big-endian; values wider than their field keep their low bits.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace talvio {

using Bytes = std::vector<std::uint8_t>;

struct VideoSample {
    std::uint64_t offset = 0;
    std::uint64_t pts = 0;  // microseconds
    std::uint32_t size = 0;
    bool key = false;
};

struct SoundChunk {
    std::uint64_t offset = 0;
    std::uint32_t frames = 0;
};

// (count, value) pairs of "stts" and first-chunk/per-chunk triples of "stsc".
struct TimeRun {
    std::uint32_t count = 0, duration = 0;
};
struct ChunkRun {
    std::uint32_t first_chunk = 0, samples_per_chunk = 0, description = 1;
};

struct VideoTrackInfo {
    std::uint32_t width = 0, height = 0;
    std::span<const std::uint8_t> sps, pps;
    std::uint32_t duration_ms = 0;
    std::uint32_t media_duration = 0;          // 1/90,000 s
    std::span<const std::uint32_t> durations;  // one per sample
    std::span<const VideoSample> samples;
};

struct SoundTrackInfo {
    std::uint64_t frames = 0;
    std::uint32_t duration_ms = 0;
    std::span<const SoundChunk> chunks;
};

struct MovieInfo {
    std::uint32_t duration_ms = 0;
    std::uint32_t next_track_id = 2;
    VideoTrackInfo video;
    std::optional<SoundTrackInfo> sound;
};

// The file's start: "ftyp" and the header of a 64-bit "mdat" whose size is patched at the end.
Bytes ftyp_box();
Bytes mdat_header();
inline constexpr std::uint64_t kMdatStart = 20;
inline constexpr std::uint64_t kMdatSizeOffset = kMdatStart + 8;
inline constexpr std::uint64_t kSamplesStart = 36;

Bytes box(std::string_view type, std::span<const std::uint8_t> content);
Bytes full_box(std::string_view type, std::uint32_t flags, std::span<const std::uint8_t> fields);

Bytes mvhd_box(std::uint32_t duration_ms, std::uint32_t next_track_id);
Bytes tkhd_box(std::uint32_t track_id, std::uint32_t duration_ms, std::uint16_t volume,
               std::uint32_t width, std::uint32_t height);
Bytes mdhd_box(std::uint32_t time_scale, std::uint32_t duration);
Bytes handler_box(std::string_view component_type, std::string_view subtype, std::string_view name);
Bytes vmhd_box();
Bytes smhd_box();
Bytes dinf_box();

Bytes avcc_box(std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps);
Bytes avc1_box(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> sps,
               std::span<const std::uint8_t> pps);
Bytes sowt_box();
Bytes stsd_box(std::span<const std::uint8_t> entry);

// Equal consecutive durations merged into runs.
std::vector<TimeRun> merge_durations(std::span<const std::uint32_t> durations);
// One run per stretch of consecutive chunks with the same frame count.
std::vector<ChunkRun> sound_chunk_runs(std::span<const SoundChunk> chunks);

Bytes stts_box(std::span<const TimeRun> runs);
// Only when some sample is not a key frame.
std::optional<Bytes> stss_box(std::span<const VideoSample> samples);
Bytes stsc_box(std::span<const ChunkRun> runs);
Bytes stsz_box(std::uint32_t sample_size, std::uint32_t count,
               std::span<const std::uint32_t> sizes);
Bytes co64_box(std::span<const std::uint64_t> offsets);

Bytes video_trak(const VideoTrackInfo& video);
Bytes sound_trak(const SoundTrackInfo& sound);
Bytes moov_box(const MovieInfo& movie);

}  // namespace talvio
