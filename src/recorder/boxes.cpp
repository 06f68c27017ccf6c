/*
 * Builds the header boxes of a QuickTime movie from the inside out, since a box starts with its
 * own size and so needs finished content. Small builders collect fields in an Out and wrap them
 * with box or full_box; video_trak and sound_trak nest those results into tracks, and moov_box
 * joins the tracks under one movie header. Nothing here touches a file or keeps state: sample
 * offsets come in as absolute file positions and are written as given.
 */
#include "recorder/boxes.hpp"

#include <algorithm>

namespace talvio {

namespace {

// Appends big-endian fields to a byte vector.
struct Out {
    Bytes bytes;

    // Each appender returns the object itself, so a chain of calls reads in the order of the
    // fields on disk.
    Out& u8(std::uint8_t v) {
        bytes.push_back(v);
        return *this;
    }
    Out& u16(std::uint16_t v) { return u8(v >> 8).u8(v & 0xff); }
    Out& u32(std::uint32_t v) { return u16(v >> 16).u16(v & 0xffff); }
    Out& u64(std::uint64_t v) {
        return u32(static_cast<std::uint32_t>(v >> 32)).u32(static_cast<std::uint32_t>(v));
    }
    Out& zeros(std::size_t n) {
        bytes.insert(bytes.end(), n, 0);
        return *this;
    }
    Out& raw(std::span<const std::uint8_t> data) {
        bytes.insert(bytes.end(), data.begin(), data.end());
        return *this;
    }
    Out& text(std::string_view s) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    // The length goes into one byte, so a string may have at most 255 characters.
    Out& pascal(std::string_view s) { return u8(static_cast<std::uint8_t>(s.size())).text(s); }
    // The first eight values are 16.16 fixed point or zero, while the last is 2.30, which is why
    // its 1.0 is 0x40000000.
    Out& identity_matrix() {
        for (std::uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u})
            u32(v);
        return *this;
    }
};

Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
    Bytes all;
    for (auto part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

}  // namespace

// The size counts the 8 header bytes too, so empty content gives a box of size 8. Types longer
// than four characters are cut but shorter ones are not padded, so callers pass exactly four, as
// in "url " with its space.
Bytes box(std::string_view type, std::span<const std::uint8_t> content) {
    Out out;
    out.bytes.reserve(8 + content.size());
    out.u32(static_cast<std::uint32_t>(8 + content.size())).text(type.substr(0, 4)).raw(content);
    return std::move(out.bytes);
}

// The version byte and the 24-bit flags share one 32-bit field; masking the flags keeps the
// version at 0.
Bytes full_box(std::string_view type, std::uint32_t flags, std::span<const std::uint8_t> fields) {
    Out out;
    out.bytes.reserve(4 + fields.size());
    out.u32(flags & 0x00ffffff).raw(fields);
    return box(type, out.bytes);
}

// The content is 12 bytes, which with the box header makes the 20 that kMdatStart relies on. A
// change here must change that constant as well.
Bytes ftyp_box() {
    Out out;
    out.text("qt  ").u32(0x00000200).text("qt  ");
    return box("ftyp", out.bytes);
}

// A 32-bit size of 1 announces that the real size follows the type in 64 bits. The header is thus
// 16 bytes, which puts the first sample at 20 + 16 = 36, and the zero size sits at offset 28 until
// it is patched.
Bytes mdat_header() {
    Out out;
    out.u32(1).text("mdat").u64(0);
    return std::move(out.bytes);
}

// The time scale of 1000 makes the movie's durations milliseconds; the track headers count in the
// same unit.
Bytes mvhd_box(std::uint32_t duration_ms, std::uint32_t next_track_id) {
    Out f;
    f.u32(0).u32(0).u32(1000).u32(duration_ms).u32(0x00010000).u16(0x0100).zeros(10);
    f.identity_matrix().zeros(24).u32(next_track_id);
    return full_box("mvhd", 0, f.bytes);
}

Bytes tkhd_box(std::uint32_t track_id, std::uint32_t duration_ms, std::uint16_t volume,
               std::uint32_t width, std::uint32_t height) {
    Out f;
    f.u32(0).u32(0).u32(track_id).u32(0).u32(duration_ms).zeros(8);
    f.u16(0).u16(0).u16(volume).u16(0).identity_matrix();
    // Sizes are 16.16 fixed point: a width of 1920 is stored as 0x07800000.
    f.u32((width & 0xffff) << 16).u32((height & 0xffff) << 16);
    // Flags 3 mark the track as enabled and used in the movie; players may skip a track without
    // them.
    return full_box("tkhd", 3, f.bytes);
}

// The duration counts in time_scale units, unlike the milliseconds of "mvhd" and "tkhd".
Bytes mdhd_box(std::uint32_t time_scale, std::uint32_t duration) {
    Out f;
    f.u32(0).u32(0).u32(time_scale).u32(duration).u16(0x55C4).u16(0);
    return full_box("mdhd", 0, f.bytes);
}

Bytes handler_box(std::string_view component_type, std::string_view subtype,
                  std::string_view name) {
    Out f;
    f.text(component_type.substr(0, 4)).text(subtype.substr(0, 4)).u32(0).u32(0).u32(0);
    f.pascal(name);
    return full_box("hdlr", 0, f.bytes);
}

Bytes vmhd_box() {
    Out f;
    f.u16(0).zeros(6);
    return full_box("vmhd", 1, f.bytes);
}

Bytes smhd_box() {
    Out f;
    f.u16(0).u16(0);
    return full_box("smhd", 0, f.bytes);
}

Bytes dinf_box() {
    // Flag 1 says that the media data is in this same file, so the entry carries no location.
    Bytes url = full_box("url ", 1, {});
    Out f;
    f.u32(1).raw(url);
    return box("dinf", full_box("dref", 0, f.bytes));
}

Bytes avcc_box(std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps) {
    Out c;
    c.u8(1);
    // Profile, compatibility and level are copied from the SPS just after its unit header byte;
    // bytes that a short SPS lacks become 0.
    for (std::size_t i = 1; i <= 3; ++i) c.u8(i < sps.size() ? sps[i] : 0);
    // The low two bits of 0xFF hold the length size minus one, so readers expect 4-byte lengths
    // before the units of a sample, and the samples must be stored that way. The low five bits of
    // 0xE1 count one SPS.
    c.u8(0xFF).u8(0xE1).u16(static_cast<std::uint16_t>(sps.size())).raw(sps);
    c.u8(1).u16(static_cast<std::uint16_t>(pps.size())).raw(pps);
    return box("avcC", c.bytes);
}

Bytes avc1_box(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> sps,
               std::span<const std::uint8_t> pps) {
    Out c;
    // The 1 after the six reserved bytes is the data reference index and picks the single entry
    // written by dinf_box.
    c.zeros(6).u16(1).u16(0).u16(0).u32(0).u32(0).u32(0);
    c.u16(width & 0xffff).u16(height & 0xffff).u32(0x00480000).u32(0x00480000).u32(0).u16(1);
    // The compressor name is a fixed field of 32 bytes: one length byte, four letters and 27
    // zeros.
    c.pascal("H264").zeros(27).u16(24).u16(0xFFFF).raw(avcc_box(sps, pps));
    return box("avc1", c.bytes);
}

Bytes sowt_box() {
    Out c;
    // Two channels of 16 bits make a frame of 4 bytes, the sample size that sound_trak passes to
    // stsz_box. The rate is 16.16 fixed point, 48000 being 0xBB80.
    c.zeros(6).u16(1).u16(0).u16(0).u32(0).u16(2).u16(16).u16(0).u16(0).u32(0xBB800000);
    return box("sowt", c.bytes);
}

Bytes stsd_box(std::span<const std::uint8_t> entry) {
    Out f;
    f.u32(1).raw(entry);
    return full_box("stsd", 0, f.bytes);
}

// Durations 1500, 1500, 3000 become {2, 1500} and {1, 3000}. Order matters, so a value that
// returns later starts a new run.
std::vector<TimeRun> merge_durations(std::span<const std::uint32_t> durations) {
    std::vector<TimeRun> runs;
    for (std::uint32_t d : durations) {
        if (!runs.empty() && runs.back().duration == d)
            ++runs.back().count;
        else
            runs.push_back({1, d});
    }
    return runs;
}

// A run holds until the next one's first chunk, so only changes are recorded, with chunks counted
// from 1. Frame counts 480, 480, 960 give runs starting at chunks 1 and 3.
std::vector<ChunkRun> sound_chunk_runs(std::span<const SoundChunk> chunks) {
    std::vector<ChunkRun> runs;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (runs.empty() || runs.back().samples_per_chunk != chunks[i].frames)
            runs.push_back({static_cast<std::uint32_t>(i + 1), chunks[i].frames, 1});
    }
    return runs;
}

Bytes stts_box(std::span<const TimeRun> runs) {
    Out f;
    f.u32(static_cast<std::uint32_t>(runs.size()));
    for (const TimeRun& run : runs) f.u32(run.count).u32(run.duration);
    return full_box("stts", 0, f.bytes);
}

std::optional<Bytes> stss_box(std::span<const VideoSample> samples) {
    auto keys = std::count_if(samples.begin(), samples.end(), [](auto& s) { return s.key; });
    // A track without this box counts every sample as a key frame, so it is left out when all are,
    // and also when there are no samples.
    if (static_cast<std::size_t>(keys) >= samples.size()) return std::nullopt;
    Out f;
    f.u32(static_cast<std::uint32_t>(keys));
    for (std::size_t i = 0; i < samples.size(); ++i)
        if (samples[i].key) f.u32(static_cast<std::uint32_t>(i + 1));
    return full_box("stss", 0, f.bytes);
}

Bytes stsc_box(std::span<const ChunkRun> runs) {
    Out f;
    f.u32(static_cast<std::uint32_t>(runs.size()));
    for (const ChunkRun& run : runs)
        f.u32(run.first_chunk).u32(run.samples_per_chunk).u32(run.description);
    return full_box("stsc", 0, f.bytes);
}

// A nonzero sample_size applies to all count samples and the list stays empty; with 0 the list
// must give one size per sample.
Bytes stsz_box(std::uint32_t sample_size, std::uint32_t count,
               std::span<const std::uint32_t> sizes) {
    Out f;
    f.bytes.reserve(12 + sizes.size() * 4);
    f.u32(sample_size).u32(count);
    for (std::uint32_t size : sizes) f.u32(size);
    return full_box("stsz", 0, f.bytes);
}

// Offsets take 64 bits, so chunks may lie beyond 4 GB in the file.
Bytes co64_box(std::span<const std::uint64_t> offsets) {
    Out f;
    f.bytes.reserve(8 + offsets.size() * 8);
    f.u32(static_cast<std::uint32_t>(offsets.size()));
    for (std::uint64_t offset : offsets) f.u64(offset);
    return full_box("co64", 0, f.bytes);
}

Bytes video_trak(const VideoTrackInfo& video) {
    std::vector<std::uint32_t> sizes;
    std::vector<std::uint64_t> offsets;
    sizes.reserve(video.samples.size());
    offsets.reserve(video.samples.size());
    for (const VideoSample& s : video.samples) {
        sizes.push_back(s.size);
        offsets.push_back(s.offset);
    }
    auto runs = merge_durations(video.durations);
    // Every sample is its own chunk; a track without samples has no chunk to describe.
    std::vector<ChunkRun> chunks;
    // A single run is enough, as the last run covers all the chunks that follow it.
    if (!video.samples.empty()) chunks.push_back({1, 1, 1});
    auto stss = stss_box(video.samples);

    // The spans point into temporary vectors that live until the end of this statement; concat
    // copies them before that.
    Bytes stbl =
        concat({stsd_box(avc1_box(video.width, video.height, video.sps, video.pps)), stts_box(runs),
                stss ? std::span<const std::uint8_t>(*stss) : std::span<const std::uint8_t>(),
                stsc_box(chunks), stsz_box(0, static_cast<std::uint32_t>(sizes.size()), sizes),
                co64_box(offsets)});
    Bytes minf = concat(
        {vmhd_box(), handler_box("dhlr", "url ", "DataHandler"), dinf_box(), box("stbl", stbl)});
    Bytes mdia = concat({mdhd_box(90000, video.media_duration),
                         handler_box("mhlr", "vide", "VideoHandler"), box("minf", minf)});
    Bytes trak =
        concat({tkhd_box(1, video.duration_ms, 0, video.width, video.height), box("mdia", mdia)});
    return box("trak", trak);
}

Bytes sound_trak(const SoundTrackInfo& sound) {
    std::vector<std::uint64_t> offsets;
    offsets.reserve(sound.chunks.size());
    for (const SoundChunk& chunk : sound.chunks) offsets.push_back(chunk.offset);
    const auto frames = static_cast<std::uint32_t>(sound.frames);
    // One frame lasts one tick of the 48000 time scale set below, so a single run describes the
    // whole track.
    const TimeRun time[] = {{frames, 1}};
    auto runs = sound_chunk_runs(sound.chunks);

    Bytes stbl = concat({stsd_box(sowt_box()), stts_box(time), stsc_box(runs),
                         stsz_box(4, frames, {}), co64_box(offsets)});
    Bytes minf = concat(
        {smhd_box(), handler_box("dhlr", "url ", "DataHandler"), dinf_box(), box("stbl", stbl)});
    Bytes mdia = concat(
        {mdhd_box(48000, frames), handler_box("mhlr", "soun", "SoundHandler"), box("minf", minf)});
    Bytes trak = concat({tkhd_box(2, sound.duration_ms, 0x0100, 0, 0), box("mdia", mdia)});
    return box("trak", trak);
}

// The track ids are fixed at 1 for video and 2 for sound, so next_track_id must be above those in
// use.
Bytes moov_box(const MovieInfo& movie) {
    Bytes content =
        concat({mvhd_box(movie.duration_ms, movie.next_track_id), video_trak(movie.video)});
    if (movie.sound) {
        Bytes sound = sound_trak(*movie.sound);
        content.insert(content.end(), sound.begin(), sound.end());
    }
    return box("moov", content);
}

}  // namespace talvio
