/*
 * Writes short QuickTime movies with MovieWriter and checks them from two sides: as a movie with
 * an expected size, frame count and length, and as bytes, box by box. A test creates a writer from
 * the stream's parameter sets, feeds it frames and sound stamped in microseconds of the phone's
 * clock, finishes it and reads the file back. The box tables are complete only after finish, so
 * the file is read after that call. The fixture supplies the temporary folder and the encoded test
 * video that the tests cut their frames from.
 */
#include "recorder/movie_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "recorder/annexb.hpp"
#include "recorder_boxes.hpp"
#include "recorder_media.hpp"
#include "temp_home.hpp"

namespace talvio {
namespace {

namespace fs = std::filesystem;
using namespace talvio::testing;

constexpr std::uint64_t kStart = 5'000'000;  // the phone's clock when the file begins
// Slightly under a thirtieth of a second. In the video track's units of 1/90,000 s the second
// frame falls at 2999.97, cut to 2999, so the sums in these tests end just below the round
// numbers.
constexpr std::uint64_t kFrameUs = 33'333;

class MovieWriterTest : public ::testing::Test {
  protected:
    TempHome home;
    // Must stay below home: members are initialised in the order of their declaration, and this
    // one reads home's path.
    fs::path dir = home.path();

    // Encodes on the first call and keeps the result. GoogleTest builds a new fixture for each
    // test, so a test pays for the encoding at most once and one that never asks does not pay at
    // all.
    const H264Stream& stream() {
        if (!stream_) stream_ = encode_test_video(dir, 320, 240, 2.0);
        return *stream_;
    }

    MovieWriter create(const fs::path& path, bool with_sound, std::uint64_t start = kStart) {
        auto writer = MovieWriter::create(path, {stream().config, 320, 240, start, with_sound});
        // A fatal ASSERT cannot be used here, because it returns without a value and this function
        // has to return a writer.
        EXPECT_TRUE(writer) << (writer ? "" : writer.error());
        return std::move(*writer);
    }

    // Gives frame i the time start + i * kFrameUs. The count must not exceed the frames of the
    // encoded stream, as the index is not checked. A failed ASSERT leaves just this helper, and
    // the calling test goes on.
    void write_frames(MovieWriter& writer, std::size_t count, std::uint64_t start = kStart) {
        for (std::size_t i = 0; i < count; ++i) {
            const AccessUnit& frame = stream().frames[i];
            ASSERT_TRUE(writer.write_video(start + i * kFrameUs, frame.key, frame.payload));
        }
    }

    std::optional<H264Stream> stream_;
};

// Returns the whole box with its size and type, or nothing if the track has no such box. Offsets
// into the result therefore count from the size field: the version and flags are at 8 and the
// first field of the table at 12. The name "trak#2" picks the second track.
ByteVec table(const ByteVec& file, const std::string& trak, const std::string& type) {
    auto found = find_box(file, {"moov", trak, "mdia", "minf", "stbl", type});
    if (!found) return {};
    return box_bytes(file, *found);
}

// Reads a big-endian number. Four bytes must exist at that position, so an empty result from
// table() must not be passed in.
std::uint32_t u32_at(const ByteVec& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(be(std::span(bytes).subspan(at, 4)));
}

TEST_F(MovieWriterTest, ARealStreamPlaysAndTheFileIsLaidOutAsAQuickTimeMovie) {
    fs::path path = dir / "clip.mov";
    auto writer = create(path, false);
    write_frames(writer, 60);
    ASSERT_TRUE(writer.finish());

    expect_movie(path, {320, 240, 60, 2.0});
    ByteVec file = read_bytes(path);
    auto top = boxes_in(file, 0, file.size());
    // The index comes last because sample sizes and offsets are known only once the samples are
    // written.
    ASSERT_EQ(types(top), (std::vector<std::string>{"ftyp", "mdat", "moov"}));
    EXPECT_EQ(top[0].offset, 0u);
    // The ftyp box takes 20 bytes. The media box then has a 16-byte header, a size of 1, the type
    // and the 64-bit size, which puts the first sample at byte 36.
    EXPECT_EQ(top[1].offset, 20u);
    // The 64-bit size at bytes 28-35 covers the media data box, header included.
    EXPECT_EQ(u32_at(file, 20), 1u);
    EXPECT_EQ(be(std::span(file).subspan(28, 8)), top[2].offset - 20);
    EXPECT_EQ(top[2].offset + top[2].size, file.size());
    // Keys at frames 1 and 31 of 60.
    EXPECT_EQ(table(file, "trak", "stss"),
              hex("00000018") + ascii("stss") + hex("00000000 00000002 00000001 0000001f"));
    auto mvhd = box_bytes(file, *find_box(file, {"moov", "mvhd"}));
    // The last frame starts at 59 * 33,333 = 1,966,647 us, which is 176,998 units, and it repeats
    // the 3000 units of the frame before it. That makes 179,998 units, or 1999.98 ms, cut to whole
    // milliseconds.
    EXPECT_EQ(u32_at(mvhd, 24), 1999u);  // 179,998 units of 1/90,000 s
    // The next free track number, which is one more than the tracks in the file.
    EXPECT_EQ(u32_at(mvhd, 104), 2u);
}

TEST_F(MovieWriterTest, SoundTrackPlaysBesideTheVideo) {
    fs::path path = dir / "with sound.mov";
    auto writer = create(path, true);
    // Counts sound frames, a left and a right sample each, and doubles as the sound clock: 480
    // frames at 48,000 Hz are exactly 10,000 us.
    std::uint64_t written = 0;
    for (std::size_t i = 0; i < 60; ++i) {
        const AccessUnit& frame = stream().frames[i];
        ASSERT_TRUE(writer.write_video(kStart + i * kFrameUs, frame.key, frame.payload));
        // The phone sends 10 ms of sound at a time.
        while (written * 1'000'000 / 48000 < (i + 1) * kFrameUs) {
            ASSERT_TRUE(
                writer.write_sound(kStart + written * 1'000'000 / 48000, tone(written, 480)));
            // Sound runs until it reaches the end of the current video frame. The first frame ends
            // at 33,333 us and gets four blocks, up to 40,000 us; over 60 frames this comes to 200
            // blocks, or 96,000 sound frames.
            written += 480;
        }
    }
    ASSERT_TRUE(writer.finish());
    expect_movie(path, {320, 240, 60, 2.0, true, static_cast<long>(written)});
    ByteVec file = read_bytes(path);
    // Every sound chunk holds 480 frames: one stsc run.
    EXPECT_EQ(
        table(file, "trak#2", "stsc"),
        hex("0000001c") + ascii("stsc") + hex("00000000 00000001 00000001 000001e0 00000001"));
    auto mvhd = box_bytes(file, *find_box(file, {"moov", "mvhd"}));
    EXPECT_EQ(u32_at(mvhd, 104), 3u);
}

TEST_F(MovieWriterTest, FourByteStartCodesLeaveNoZeroInTheParameterSets) {
    // A four-byte start code is a zero followed by the three-byte code. A splitter that looks just
    // for the short form would leave that zero at the end of the unit in front, here the SPS.
    ASSERT_EQ(ByteVec(stream().config.begin(), stream().config.begin() + 5), hex("00000001 67"));
    fs::path path = dir / "clip.mov";
    auto writer = create(path, false);
    write_frames(writer, 3);
    ASSERT_TRUE(writer.finish());
    expect_movie(path, {320, 240, 3, 0.1});

    auto units = split_annexb(stream().config);
    ASSERT_EQ(units.size(), 2u);
    ByteVec sps(units[0].begin(), units[0].end()), pps(units[1].begin(), units[1].end());
    EXPECT_EQ(sps[0], 0x67);
    EXPECT_EQ(pps[0], 0x68);
    ByteVec file = read_bytes(path);
    auto avcc = table(file, "trak", "stsd");
    ByteVec expected = avcc_box(sps, pps);
    // The avcC box sits inside the sample entry of the stsd box, so the expected bytes are
    // searched for instead of compared at a fixed place.
    EXPECT_NE(std::search(avcc.begin(), avcc.end(), expected.begin(), expected.end()), avcc.end());
}

TEST_F(MovieWriterTest, AConfigurationWithoutUsableParameterSetsCreatesNoFile) {
    auto units = split_annexb(stream().config);
    ByteVec sps_only, pps_only, short_sps;
    append_unit(sps_only, ByteVec(units[0].begin(), units[0].end()));
    append_unit(pps_only, ByteVec(units[1].begin(), units[1].end()));
    // The avcC box repeats the profile, compatibility and level bytes that follow the SPS's first
    // byte. This unit ends before the level, so it is as unusable as a missing one.
    append_unit(short_sps, {0x67, 0x42, 0xc0});
    append_unit(short_sps, ByteVec(units[1].begin(), units[1].end()));
    for (const ByteVec& config : {sps_only, pps_only, short_sps, ByteVec{}}) {
        fs::path path = dir / "none.mov";
        auto writer = MovieWriter::create(path, {config, 320, 240, kStart, false});
        ASSERT_FALSE(writer);
        EXPECT_EQ(writer.error(), "the video stream has no SPS/PPS");
        // The same path serves all four configurations, so a refused one must leave nothing
        // behind, not even an empty file.
        EXPECT_FALSE(fs::exists(path));
    }
}

// The movie's avcC box keeps each parameter set's length in 16 bits.
TEST_F(MovieWriterTest, ParameterSetsLongerThanAMovieHoldsAreRefused) {
    auto units = split_annexb(stream().config);
    const ByteVec sps(units[0].begin(), units[0].end());
    const ByteVec pps(units[1].begin(), units[1].end());
    // Lengthens a unit to the wanted size and keeps its real beginning, so that the type byte and
    // the profile bytes still pass and only the length is put to the test.
    auto padded = [](ByteVec unit, std::size_t size) {
        unit.resize(size, 0xAA);  // no start code can appear in the padding
        return unit;
    };
    struct Case {
        const char* name;
        ByteVec sps, pps;
        bool fits;
    };
    // The largest 16-bit number is 65,535, so the first case is the last length that fits and the
    // other two are one byte over, once for each kind of set.
    const Case cases[] = {
        {"SPS of 65,535 bytes", padded(sps, 65535), pps, true},
        {"SPS of 65,536 bytes", padded(sps, 65536), pps, false},
        {"PPS of 65,536 bytes", sps, padded(pps, 65536), false},
    };
    for (const Case& c : cases) {
        ByteVec config;
        append_unit(config, c.sps);
        append_unit(config, c.pps);
        // Each case gets a file of its own. The first one does create a file, which would
        // otherwise make the later checks for a missing file fail.
        fs::path path = dir / (std::string(c.name) + ".mov");
        auto writer = MovieWriter::create(path, {config, 320, 240, kStart, false});
        EXPECT_EQ(bool(writer), c.fits) << c.name;
        if (!c.fits) {
            EXPECT_EQ(writer.error(),
                      "the video stream's SPS/PPS is too long for a movie (65536 bytes, at most "
                      "65535)")
                << c.name;
            EXPECT_FALSE(fs::exists(path)) << c.name;
        }
    }
}

TEST_F(MovieWriterTest, ParameterSetsInAKeyFrameAreLeftOutOfTheSample) {
    auto units = split_annexb(stream().frames[0].payload);
    // Type 5 is the slice of a key frame. It is searched for because the encoder may put other
    // units in front of it.
    auto idr = std::find_if(units.begin(), units.end(), [](auto u) { return nal_type(u) == 5; });
    ASSERT_NE(idr, units.end());
    ByteVec slice(idr->begin(), idr->end());
    ByteVec payload = stream().config;  // SPS, PPS, then the slice
    append_unit(payload, slice);

    fs::path path = dir / "clip.mov";
    auto writer = create(path, false);
    ASSERT_TRUE(writer.write_video(kStart, true, payload));
    for (std::size_t i = 1; i < 10; ++i)
        ASSERT_TRUE(writer.write_video(kStart + i * kFrameUs, false, stream().frames[i].payload));
    ASSERT_TRUE(writer.finish());
    expect_movie(path, {320, 240, 10, 0.333});

    ByteVec file = read_bytes(path);
    ByteVec length = hex("00000000");
    // Writes the slice length as four big-endian bytes, the form that replaces the start code in a
    // movie: 0x1234 bytes give 00 00 12 34.
    for (int i = 0; i < 4; ++i) length[i] = static_cast<std::uint8_t>(slice.size() >> (24 - 8 * i));
    // The first sample starts at byte 36 with the length and goes straight on with the slice. Had
    // the parameter sets been kept, their bytes would stand here first.
    EXPECT_EQ(ByteVec(file.begin() + 36, file.begin() + 40 + slice.size()), length + slice);
    auto stsz = table(file, "trak", "stsz");
    // Byte 20 of stsz holds the first sample's size, which counts the four length bytes too.
    EXPECT_EQ(u32_at(stsz, 20), 4 + slice.size());
    auto co64 = table(file, "trak", "co64");
    EXPECT_EQ(be(std::span(co64).subspan(16, 8)), 36u);
    // The second chunk starts right where the first sample ends, so the first chunk holds that one
    // sample and no padding follows it.
    EXPECT_EQ(be(std::span(co64).subspan(24, 8)), 40 + slice.size());
}

TEST_F(MovieWriterTest, EqualTimestampsGiveTheFirstADurationOfOne) {
    fs::path path = dir / "clip.mov";
    auto writer = create(path, false);
    const auto& f = stream().frames;
    ASSERT_TRUE(writer.write_video(kStart, true, f[0].payload));
    ASSERT_TRUE(writer.write_video(kStart, false, f[1].payload));
    ASSERT_TRUE(writer.write_video(kStart + 100'000, false, f[2].payload));
    ASSERT_TRUE(writer.finish());
    ByteVec file = read_bytes(path);
    // The zero step between the first two frames is raised to 1 unit. The next step is 100,000 us,
    // or 9000 units (0x2328), and the last frame has no successor and takes the same 9000, which
    // gives one run of 1 and one run of 2.
    EXPECT_EQ(table(file, "trak", "stts"), hex("00000020") + ascii("stts") +
                                               hex("00000000 00000002 00000001 00000001") +
                                               hex("00000002 00002328"));
    // 1 + 9000 + 9000 units of 1/90,000 s.
    EXPECT_EQ(box_bytes(file, *find_box(file, {"moov", "trak", "mdia", "mdhd"})),
              mdhd_box(90000, 18001));
    expect_movie(path, {320, 240, 3, 0.2});
}

TEST_F(MovieWriterTest, AOneSampleFileLastsAThirtiethOfASecond) {
    fs::path path = dir / "clip.mov";
    auto writer = create(path, false);
    write_frames(writer, 1);
    ASSERT_TRUE(writer.finish());
    ByteVec file = read_bytes(path);
    // With no second frame to measure against, the duration falls back to 3000 units (0xbb8),
    // which is 90,000 / 30.
    EXPECT_EQ(table(file, "trak", "stts"),
              hex("00000018") + ascii("stts") + hex("00000000 00000001 00000001 00000bb8"));
    // A missing stss box means that each sample is a key frame, which holds for this single one.
    EXPECT_FALSE(find_box(file, {"moov", "trak", "mdia", "minf", "stbl", "stss"}));
    expect_movie(path, {320, 240, 1, 0.033});
}

TEST_F(MovieWriterTest, VideoBeforeTheStartIsStampedAtTheStart) {
    fs::path path = dir / "clip.mov";
    auto writer = create(path, false);
    const auto& f = stream().frames;
    ASSERT_TRUE(writer.write_video(kStart, true, f[0].payload));
    // Timestamps are unsigned, so taking the start from this earlier time would wrap to a huge
    // number unless it is first raised to the start.
    ASSERT_TRUE(writer.write_video(kStart - 50'000, false, f[1].payload));
    ASSERT_TRUE(writer.write_video(kStart + 2 * kFrameUs, false, f[2].payload));
    ASSERT_TRUE(writer.finish());
    ByteVec file = read_bytes(path);
    // The second frame lands on the first one's time, so the first lasts 1 unit. The third comes
    // at 66,666 us, or 5999 units (0x176f), and the last two frames both get that duration.
    EXPECT_EQ(table(file, "trak", "stts"), hex("00000020") + ascii("stts") +
                                               hex("00000000 00000002 00000001 00000001") +
                                               hex("00000002 0000176f"));
    expect_movie(path, {320, 240, 3, 0.133});
}

// The first two lists run in parallel with one entry for each chunk, while frames is the total the
// track itself states.
struct SoundLayout {
    std::vector<std::uint32_t> chunk_frames;
    std::vector<std::uint64_t> offsets;
    std::uint64_t frames = 0;
};

// Unfolds the sound track's tables into one entry per chunk. The file needs a second track with
// these three boxes, since the fields are read without a check.
SoundLayout sound_layout(const ByteVec& file) {
    SoundLayout layout;
    auto stsc = table(file, "trak#2", "stsc");
    auto co64 = table(file, "trak#2", "co64");
    auto stsz = table(file, "trak#2", "stsz");
    std::uint32_t chunks = u32_at(co64, 12);
    for (std::uint32_t i = 0; i < chunks; ++i)
        layout.offsets.push_back(be(std::span(co64).subspan(16 + 8 * i, 8)));
    std::uint32_t runs = u32_at(stsc, 12);
    for (std::uint32_t r = 0; r < runs; ++r) {
        std::uint32_t first = u32_at(stsc, 16 + 12 * r);
        // A run of stsc lasts until the first chunk of the next run, and the last one until the
        // final chunk. Chunks count from 1, hence chunks + 1. For chunks of 480, 2400, 480 and 480
        // frames the runs start at 1, 2 and 3, and the third covers chunks 3 and 4.
        std::uint32_t next = r + 1 < runs ? u32_at(stsc, 16 + 12 * (r + 1)) : chunks + 1;
        for (std::uint32_t c = first; c < next; ++c)
            layout.chunk_frames.push_back(u32_at(stsc, 20 + 12 * r));
    }
    // In PCM sound a sample is one frame, so the sample count at byte 16 is the number of sound
    // frames.
    layout.frames = u32_at(stsz, 16);
    return layout;
}

TEST_F(MovieWriterTest, AGapOfFiftyMillisecondsIsFilledWithSilence) {
    fs::path path = dir / "gap.mov";
    auto writer = create(path, true);
    const auto& f = stream().frames;
    ASSERT_TRUE(writer.write_video(kStart, true, f[0].payload));
    ASSERT_TRUE(writer.write_sound(kStart, tone(0, 480)));
    // Expected next at +10 ms; this one comes 50 ms later.
    ByteVec late = tone(2880, 480);
    ASSERT_TRUE(writer.write_sound(kStart + 60'000, late));
    // Exactly 40 ms late is not a gap.
    ASSERT_TRUE(writer.write_sound(kStart + 110'000, tone(5280, 480)));
    for (std::size_t i = 1; i < 5; ++i)
        ASSERT_TRUE(writer.write_video(kStart + i * kFrameUs, false, f[i].payload));
    ASSERT_TRUE(writer.finish());

    ByteVec file = read_bytes(path);
    SoundLayout layout = sound_layout(file);
    // The 50 ms gap becomes a chunk of 50 * 48 = 2400 silent frames. The third block was due at 70
    // ms and came at 110 ms, which is the limit itself, so it is simply appended and the total
    // stays at 3840.
    EXPECT_EQ(layout.chunk_frames, (std::vector<std::uint32_t>{480, 2400, 480, 480}));
    EXPECT_EQ(layout.frames, 3840u);
    ASSERT_EQ(layout.offsets.size(), 4u);
    // A frame is two channels of two bytes. The silence takes exactly its share of the file, and
    // the late block follows it directly.
    EXPECT_EQ(layout.offsets[2], layout.offsets[1] + 2400 * 4);
    EXPECT_TRUE(std::all_of(file.begin() + layout.offsets[1], file.begin() + layout.offsets[2],
                            [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(ByteVec(file.begin() + layout.offsets[2], file.begin() + layout.offsets[3]), late);
    expect_movie(path, {320, 240, 5, 0.166, true, 3840});
}

TEST_F(MovieWriterTest, SoundFromBeforeTheStartIsCut) {
    fs::path path = dir / "early.mov";
    auto writer = create(path, true);
    const auto& f = stream().frames;
    ASSERT_TRUE(writer.write_video(kStart, true, f[0].payload));
    // Ends 20 ms before the start: dropped whole.
    ASSERT_TRUE(writer.write_sound(kStart - 30'000, tone(0, 480)));
    // Starts 10 ms before: its first 480 frames go.
    ByteVec early = tone(0, 960);
    ASSERT_TRUE(writer.write_sound(kStart - 10'000, early));
    // Seven bytes make one frame.
    ByteVec odd = tone(480, 2);
    // Cuts the two frames of 8 bytes down to 7, so the second frame lacks its last byte and must
    // be dropped.
    odd.resize(7);
    ASSERT_TRUE(writer.write_sound(kStart + 10'000, odd));
    for (std::size_t i = 1; i < 3; ++i)
        ASSERT_TRUE(writer.write_video(kStart + i * kFrameUs, false, f[i].payload));
    ASSERT_TRUE(writer.finish());

    ByteVec file = read_bytes(path);
    SoundLayout layout = sound_layout(file);
    // The first block leaves no chunk at all, not an empty one. The second covers -10 ms to +10 ms
    // and keeps its later 480 frames, and the third adds its one whole frame at +10 ms without a
    // gap.
    EXPECT_EQ(layout.chunk_frames, (std::vector<std::uint32_t>{480, 1}));
    EXPECT_EQ(layout.frames, 481u);
    EXPECT_EQ(ByteVec(file.begin() + layout.offsets[0], file.begin() + layout.offsets[0] + 1920),
              ByteVec(early.begin() + 1920, early.end()));
    EXPECT_EQ(ByteVec(file.begin() + layout.offsets[1], file.begin() + layout.offsets[1] + 4),
              ByteVec(odd.begin(), odd.begin() + 4));
    expect_movie(path, {320, 240, 3, 0.1, true, 481});
}

TEST_F(MovieWriterTest, ASoundTrackThatGotNoSoundStillPlays) {
    fs::path path = dir / "silent.mov";
    auto writer = create(path, true);
    write_frames(writer, 30);
    ASSERT_TRUE(writer.finish());
    ByteVec file = read_bytes(path);
    // The table keeps one entry that covers zero samples, while the chunk table below has no
    // entries.
    EXPECT_EQ(table(file, "trak#2", "stts"),
              hex("00000018") + ascii("stts") + hex("00000000 00000001 00000000 00000001"));
    EXPECT_EQ(table(file, "trak#2", "stsc"), hex("00000010") + ascii("stsc") + zeros(8));
    // ffprobe lists the empty sound track, with nothing to decode.
    ProbedMovie movie = probe(path);
    ASSERT_EQ(movie.streams.size(), 2u);
    EXPECT_EQ(movie.streams[1].codec, "pcm_s16le");
    EXPECT_EQ(movie.streams[1].sample_rate, 48000);
    EXPECT_EQ(movie.streams[1].channels, 2);
    EXPECT_EQ(movie.streams[0].frames, 30);
    EXPECT_NEAR(movie.duration, 1.0, 0.05);
    EXPECT_EQ(decode_errors(path), "");
}

TEST_F(MovieWriterTest, SoundIsIgnoredWithoutASoundTrack) {
    fs::path path = dir / "clip.mov";
    auto writer = create(path, false);
    write_frames(writer, 2);
    // Reports success, so a caller may pass sound on without knowing whether the movie has a track
    // for it.
    ASSERT_TRUE(writer.write_sound(kStart, tone(0, 480)));
    ASSERT_TRUE(writer.finish());
    expect_movie(path, {320, 240, 2, 0.066});
}

TEST_F(MovieWriterTest, FinishingTwiceIsRefused) {
    fs::path path = dir / "clip.mov";
    auto writer = create(path, false);
    write_frames(writer, 2);
    ASSERT_TRUE(writer.finish());
    // The second call must fail without touching the file, which the movie check below confirms.
    EXPECT_FALSE(writer.finish());
    expect_movie(path, {320, 240, 2, 0.066});
}

TEST_F(MovieWriterTest, AFolderThatIsMissingFailsWithTheSystemsText) {
    auto writer = MovieWriter::create(dir / "missing" / "clip.mov",
                                      {stream().config, 320, 240, kStart, false});
    ASSERT_FALSE(writer);
    // The writer does not create folders, and the caller gets the system's message as it is, with
    // no path or prefix added.
    EXPECT_EQ(writer.error(), "No such file or directory");
}

}  // namespace
}  // namespace talvio
