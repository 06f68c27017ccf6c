/*
 * Records H.264 video and optional 16-bit stereo sound into a QuickTime movie while the data
 * arrives. create writes the file's start, write_video and write_sound append media and note where
 * each piece went, and finish turns those notes into the "moov" box and patches the size of
 * "mdat". position_ follows the logical end of the file, including bytes still in the buffer, so
 * each recorded offset is right only if every write moves it. Times are microseconds measured
 * against start_time_, the common zero of both tracks.
 */
#include "recorder/movie_writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "recorder/annexb.hpp"

namespace talvio {

namespace {

constexpr std::uint64_t kSoundRate = 48000;
constexpr std::uint64_t kVideoScale = 90000;
constexpr std::uint64_t kMicros = 1'000'000;
constexpr std::uint64_t kGapLimit = 40'000;  // microseconds of missing sound before filling it

// a × b ÷ c without overflowing the 64-bit product.
std::uint64_t scale(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    // The result is rounded down: 33,333 µs at 90,000 ticks per second give 2999.
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(a) * b / c);
}

std::array<std::uint8_t, 4> be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

}  // namespace

std::expected<MovieWriter, std::string> MovieWriter::create(const std::filesystem::path& path,
                                                            const Options& options) {
    std::span<const std::uint8_t> sps, pps;
    for (auto unit : split_annexb(options.config)) {
        if (nal_type(unit) == kNalSps && sps.empty()) sps = unit;
        if (nal_type(unit) == kNalPps && pps.empty()) pps = unit;
    }
    // avcc_box reads bytes 1 to 3 of the SPS, so at least four are needed. These checks come
    // before the file is created, so a bad configuration does not truncate an existing one.
    if (pps.empty() || sps.size() < 4) return std::unexpected(kNoParameterSets);
    // The avcC box keeps each length in 16 bits; a longer set would make a broken header.
    if (std::size_t longest = std::max(sps.size(), pps.size()); longest > kMaxParameterSet)
        return std::unexpected(
            fmt::format("the video stream's SPS/PPS is too long for a movie ({} bytes, at most {})",
                        longest, kMaxParameterSet));

    auto file = BufferedFile::create(path, options.buffer_size);
    if (!file) return std::unexpected(file.error());
    MovieWriter writer(path, std::move(*file));
    writer.config_.assign(options.config.begin(), options.config.end());
    // The sets found above are views into options.config; the writer keeps copies because the
    // header is built only in finish.
    writer.sps_.assign(sps.begin(), sps.end());
    writer.pps_.assign(pps.begin(), pps.end());
    writer.width_ = options.width;
    writer.height_ = options.height;
    writer.start_time_ = options.start_time;
    // An empty list, as opposed to none, is what marks the movie as having a sound track.
    if (options.with_sound) writer.sound_chunks_.emplace();
    Bytes head = ftyp_box();
    Bytes mdat = mdat_header();
    head.insert(head.end(), mdat.begin(), mdat.end());
    if (auto written = writer.file_.write(head); !written) return std::unexpected(written.error());
    writer.position_ = kSamplesStart;
    return writer;
}

std::expected<void, std::string> MovieWriter::append(std::span<const std::uint8_t> bytes) {
    auto written = file_.write(bytes);
    // The position moves only after a successful write, so it does not count bytes that were
    // refused.
    if (written) position_ += bytes.size();
    return written;
}

std::expected<void, std::string> MovieWriter::write_video(std::uint64_t pts, bool key,
                                                          std::span<const std::uint8_t> payload) {
    const std::uint64_t offset = position_;
    std::uint64_t size = 0;
    for (auto unit : split_annexb(payload)) {
        int type = nal_type(unit);
        // Parameter sets are already in the "avcC" box and delimiters carry no picture, so neither
        // is stored in the sample.
        if (type == kNalSps || type == kNalPps || type == kNalDelimiter) continue;
        // A 4-byte length takes the place of the start code, as "avcC" announces. A payload with
        // an SPS, a PPS and a slice of 100 bytes becomes a sample of 104.
        if (auto w = append(be32(static_cast<std::uint32_t>(unit.size()))); !w) return w;
        if (auto w = append(unit); !w) return w;
        size += 4 + unit.size();
    }
    // A payload with nothing but skipped units leaves no sample, as an empty one would still take
    // up time in the track.
    if (size == 0) return {};
    video_samples_.push_back(
        {offset, std::max(pts, start_time_), static_cast<std::uint32_t>(size), key});
    return {};
}

std::expected<void, std::string> MovieWriter::write_sound(std::uint64_t pts,
                                                          std::span<const std::uint8_t> payload) {
    if (!sound_chunks_) return {};
    // Bytes beyond the last whole 4-byte frame are dropped, which keeps the following frames
    // aligned.
    std::uint64_t length = payload.size() / 4 * 4;
    std::uint64_t t = pts;
    if (t < start_time_) {
        // Sound from before the start is cut by whole frames: 10,000 µs too early skips 480
        // frames, or 1920 bytes.
        std::uint64_t skip = scale(start_time_ - t, kSoundRate, kMicros) * 4;
        if (skip >= length) return {};
        payload = payload.subspan(skip);
        length -= skip;
        t = start_time_;
    }
    // The track has no timestamps of its own; the frames written so far decide when the next one
    // plays.
    const std::uint64_t expected = start_time_ + scale(sound_frames_, kMicros, kSoundRate);
    // Small delays are taken as jitter and the sound is joined directly. Being 50,000 µs late
    // passes the limit and adds 2400 frames of silence, so later sound stays in step with the
    // video.
    if (t > expected + kGapLimit) {
        std::uint64_t gap = scale(t - expected, kSoundRate, kMicros);
        // A chunk counts its frames in 32 bits; a longer gap takes several chunks.
        while (gap > 0) {
            auto frames = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(gap, std::numeric_limits<std::uint32_t>::max()));
            const std::uint64_t offset = position_;
            if (auto w = file_.write_zeros(std::uint64_t{frames} * 4); !w) return w;
            // write_zeros does not go through append, so the position is moved here.
            position_ += std::uint64_t{frames} * 4;
            sound_chunks_->push_back({offset, frames});
            sound_frames_ += frames;
            gap -= frames;
        }
    }
    if (length > 0) {
        const std::uint64_t offset = position_;
        if (auto w = append(payload.first(length)); !w) return w;
        sound_chunks_->push_back({offset, static_cast<std::uint32_t>(length / 4)});
        sound_frames_ += length / 4;
    }
    return {};
}

Bytes MovieWriter::movie_header() const {
    const std::size_t n = video_samples_.size();
    std::vector<std::uint32_t> durations(n);
    std::uint64_t media_duration = 0;
    std::uint64_t previous = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t d;
        if (i + 1 < n) {
            auto at = [&](std::size_t k) {
                return scale(video_samples_[k].pts - start_time_, kVideoScale, kMicros);
            };
            // Both times are scaled from the start before subtracting, so rounding errors do not
            // add up: 0, 33,333 and 66,666 µs become ticks 0, 2999 and 5999, with durations 2999
            // and 3000.
            std::uint64_t now = at(i), next = at(i + 1);
            // Equal or backward times get one tick, as the subtraction would otherwise give zero
            // or wrap.
            d = next > now ? next - now : 1;
        } else {
            // The last sample has no successor and repeats the duration before it; a lone sample
            // gets 3000 ticks, a thirtieth of a second.
            d = n == 1 ? 3000 : previous;
        }
        durations[i] = static_cast<std::uint32_t>(d);
        media_duration += d;
        previous = d;
    }
    const std::uint64_t video_ms = media_duration * 1000 / kVideoScale;

    MovieInfo movie;
    movie.video.width = width_;
    movie.video.height = height_;
    // The movie description only views the members and the local durations, so moov_box must run
    // before they go away.
    movie.video.sps = sps_;
    movie.video.pps = pps_;
    movie.video.duration_ms = static_cast<std::uint32_t>(video_ms);
    movie.video.media_duration = static_cast<std::uint32_t>(media_duration);
    movie.video.durations = durations;
    movie.video.samples = video_samples_;
    std::uint64_t movie_ms = video_ms;
    if (sound_chunks_) {
        const std::uint64_t sound_ms = sound_frames_ * 1000 / kSoundRate;
        movie.sound =
            SoundTrackInfo{sound_frames_, static_cast<std::uint32_t>(sound_ms), *sound_chunks_};
        // The movie lasts as long as its longer track.
        movie_ms = std::max(video_ms, sound_ms);
    }
    movie.duration_ms = static_cast<std::uint32_t>(movie_ms);
    movie.next_track_id = sound_chunks_ ? 3 : 2;
    return moov_box(movie);
}

std::expected<void, std::string> MovieWriter::finish() {
    if (finished_) return std::unexpected(std::string("the movie file is already finished"));
    // Set before any work, so a finish that failed cannot be run again and append a second header.
    finished_ = true;
    // The steps sit in a lambda so that an early error return still reaches the close below.
    auto done = [&]() -> std::expected<void, std::string> {
        if (!file_.failure().empty()) return std::unexpected(file_.failure());
        // The size covers "mdat" from its header to the last sample, so it is taken before the
        // movie header moves position_.
        const std::uint64_t size = position_ - kMdatStart;
        if (auto w = append(movie_header()); !w) return w;
        // The start of a short recording may still be in the buffer; it must reach the file before
        // its size field is overwritten.
        if (auto f = file_.flush(); !f) return f;
        std::array<std::uint8_t, 8> be;
        for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(size >> (56 - 8 * i));
        return file_.write_at(kMdatSizeOffset, be);
    }();
    auto closed = file_.sync_and_close();
    // An error from the steps above comes before one from closing, as it is the earlier cause.
    if (!done) return done;
    return closed;
}

}  // namespace talvio
