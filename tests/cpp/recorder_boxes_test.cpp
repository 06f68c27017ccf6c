#include "recorder/boxes.hpp"

#include <gtest/gtest.h>

#include "recorder_boxes.hpp"

namespace talvio {
namespace {

using namespace talvio::testing;

const auto kMatrix =
    hex("00010000 00000000 00000000 00000000 00010000 00000000 00000000 00000000 40000000");
const auto kSps = hex("67 42 c0 1e d9 00 a0 47 fe c8");
const auto kPps = hex("68 ce 3c 80");

TEST(FileStart, FileTypeAndMediaDataHeader) {
    EXPECT_EQ(ftyp_box(), hex("00000014") + ascii("ftypqt  ") + hex("00000200") + ascii("qt  "));
    EXPECT_EQ(mdat_header(), hex("00000001") + ascii("mdat") + zeros(8));
    EXPECT_EQ(ftyp_box().size() + mdat_header().size(), kSamplesStart);
}

TEST(Boxes, MovieHeader) {
    auto expected = hex("0000006c") + ascii("mvhd") + hex("00 000000") + zeros(8) +
                    hex("000003e8 0001e240 00010000 0100") + zeros(10) + kMatrix + zeros(24) +
                    hex("00000003");
    EXPECT_EQ(mvhd_box(123456, 3), expected);
    EXPECT_EQ(mvhd_box(0, 2).size(), 108u);
}

TEST(Boxes, TrackHeaderOfAPortraitVideo) {
    auto expected = hex("0000005c") + ascii("tkhd") + hex("00 000003") + zeros(8) +
                    hex("00000001 00000000 00000bb8") + zeros(8) + hex("0000 0000 0000 0000") +
                    kMatrix + hex("04380000 09240000");
    auto tkhd = tkhd_box(1, 3000, 0, 1080, 2340);
    EXPECT_EQ(tkhd, expected);
    EXPECT_EQ(tkhd.size(), 92u);
}

TEST(Boxes, TrackHeaderOfSound) {
    auto tkhd = tkhd_box(2, 1500, 0x0100, 0, 0);
    ASSERT_EQ(tkhd.size(), 92u);
    EXPECT_EQ(std::vector(tkhd.begin() + 20, tkhd.begin() + 24), hex("00000002"));
    EXPECT_EQ(std::vector(tkhd.begin() + 40, tkhd.begin() + 48), hex("0000 0000 0100 0000"));
    EXPECT_EQ(std::vector(tkhd.begin() + 84, tkhd.end()), zeros(8));
}

TEST(Boxes, WideSizesKeepTheirLowSixteenBits) {
    auto tkhd = tkhd_box(1, 0, 0, 0x12345, 0x10002);
    EXPECT_EQ(std::vector(tkhd.begin() + 84, tkhd.end()), hex("23450000 00020000"));
}

TEST(Boxes, MediaHeaders) {
    EXPECT_EQ(mdhd_box(90000, 180000),
              hex("00000020") + ascii("mdhd") + zeros(12) + hex("00015f90 0002bf20 55c4 0000"));
    EXPECT_EQ(mdhd_box(48000, 96000),
              hex("00000020") + ascii("mdhd") + zeros(12) + hex("0000bb80 00017700 55c4 0000"));
}

TEST(Boxes, HandlersAreQuickTimeStyle) {
    auto video = handler_box("mhlr", "vide", "VideoHandler");
    EXPECT_EQ(video, hex("0000002d") + ascii("hdlr") + zeros(4) + ascii("mhlrvide") + zeros(12) +
                         hex("0c") + ascii("VideoHandler"));
    EXPECT_EQ(handler_box("mhlr", "soun", "SoundHandler").size(), 45u);
    auto data = handler_box("dhlr", "url ", "DataHandler");
    EXPECT_EQ(data, hex("0000002c") + ascii("hdlr") + zeros(4) + ascii("dhlrurl ") + zeros(12) +
                        hex("0b") + ascii("DataHandler"));
}

TEST(Boxes, MediaInformationHeadersAndDataReference) {
    EXPECT_EQ(vmhd_box(), hex("00000014") + ascii("vmhd") + hex("00000001") + zeros(8));
    EXPECT_EQ(smhd_box(), hex("00000010") + ascii("smhd") + zeros(8));
    EXPECT_EQ(dinf_box(), hex("00000024") + ascii("dinf") + hex("0000001c") + ascii("dref") +
                              hex("00000000 00000001 0000000c") + ascii("url ") + hex("00000001"));
}

TEST(Boxes, DecoderConfigurationRecord) {
    auto expected = hex("00000021") + ascii("avcC") + hex("01 42 c0 1e ff e1 000a") + kSps +
                    hex("01 0004") + kPps;
    auto avcc = avcc_box(kSps, kPps);
    EXPECT_EQ(avcc, expected);
    EXPECT_EQ(avcc.size(), 19 + kSps.size() + kPps.size());
}

TEST(Boxes, VideoSampleEntryForAPortraitVideo) {
    auto avc1 = avc1_box(1080, 2340, kSps, kPps);
    auto compressor = hex("04") + ascii("H264") + zeros(27);
    auto expected = hex("00000077") + ascii("avc1") + zeros(6) + hex("0001 0000 0000") + zeros(12) +
                    hex("0438 0924 00480000 00480000 00000000 0001") + compressor +
                    hex("0018 ffff") + avcc_box(kSps, kPps);
    EXPECT_EQ(avc1, expected);
    EXPECT_EQ(avc1.size(), 86 + avcc_box(kSps, kPps).size());
}

TEST(Boxes, SoundSampleEntry) {
    EXPECT_EQ(sowt_box(), hex("00000024") + ascii("sowt") + zeros(6) + hex("0001 0000 0000") +
                              zeros(4) + hex("0002 0010 0000 0000 bb800000"));
}

TEST(Boxes, SampleDescription) {
    EXPECT_EQ(stsd_box(sowt_box()),
              hex("00000034") + ascii("stsd") + hex("00000000 00000001") + sowt_box());
}

struct SttsCase {
    std::string name;
    std::vector<std::uint32_t> durations;
    std::vector<TimeRun> runs;
};

class MergedDurations : public ::testing::TestWithParam<SttsCase> {};

TEST_P(MergedDurations, MergeEqualNeighbours) {
    auto runs = merge_durations(GetParam().durations);
    ASSERT_EQ(runs.size(), GetParam().runs.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].count, GetParam().runs[i].count) << i;
        EXPECT_EQ(runs[i].duration, GetParam().runs[i].duration) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MergedDurations,
                         ::testing::Values(SttsCase{"None", {}, {}},
                                           SttsCase{"ThreeHundredEven",
                                                    std::vector<std::uint32_t>(300, 3000),
                                                    {{300, 3000}}},
                                           SttsCase{"Mixed",
                                                    {1, 3000, 3000, 1500, 3000, 3000},
                                                    {{1, 1}, {2, 3000}, {1, 1500}, {2, 3000}}},
                                           SttsCase{"Single", {3000}, {{1, 3000}}}),
                         [](const auto& info) { return info.param.name; });

TEST(Boxes, TimeToSampleOfThreeHundredEvenSamples) {
    auto durations = std::vector<std::uint32_t>(300, 3000);
    EXPECT_EQ(stts_box(merge_durations(durations)),
              hex("00000018") + ascii("stts") + hex("00000000 00000001 0000012c 00000bb8"));
}

std::vector<VideoSample> samples_with_keys(std::vector<bool> keys) {
    std::vector<VideoSample> samples;
    for (bool key : keys) samples.push_back({36, 0, 10, key});
    return samples;
}

TEST(Boxes, SyncSamplesOnlyWhenSomeAreNotKeyFrames) {
    EXPECT_FALSE(stss_box(samples_with_keys({true, true, true})));
    EXPECT_FALSE(stss_box(samples_with_keys({})));
    auto stss = stss_box(samples_with_keys({true, false, false, true, false}));
    ASSERT_TRUE(stss);
    EXPECT_EQ(*stss, hex("00000018") + ascii("stss") + hex("00000000 00000002 00000001 00000004"));
    auto none = stss_box(samples_with_keys({false, false}));
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, hex("00000010") + ascii("stss") + hex("00000000 00000000"));
}

TEST(Boxes, SoundChunkRuns) {
    std::vector<SoundChunk> chunks = {{36, 960}, {100, 960}, {200, 2400}, {300, 960}};
    auto runs = sound_chunk_runs(chunks);
    EXPECT_EQ(stsc_box(runs), hex("00000034") + ascii("stsc") + hex("00000000 00000003") +
                                  hex("00000001 000003c0 00000001") +
                                  hex("00000003 00000960 00000001") +
                                  hex("00000004 000003c0 00000001"));
    EXPECT_TRUE(sound_chunk_runs({}).empty());
}

TEST(Boxes, SampleSizesAndChunkOffsets) {
    std::vector<std::uint32_t> sizes = {100, 0x01020304};
    EXPECT_EQ(stsz_box(0, 2, sizes), hex("0000001c") + ascii("stsz") +
                                         hex("00000000 00000000 00000002 00000064 01020304"));
    EXPECT_EQ(stsz_box(4, 96000, {}),
              hex("00000014") + ascii("stsz") + hex("00000000 00000004 00017700"));
    std::vector<std::uint64_t> offsets = {36, 0x123456789a};
    EXPECT_EQ(co64_box(offsets), hex("00000020") + ascii("co64") +
                                     hex("00000000 00000002 0000000000000024 000000123456789a"));
}

TEST(Boxes, MovieTreeWithSound) {
    std::vector<std::uint32_t> durations = {3000, 3000, 3000};
    std::vector<VideoSample> samples = {
        {36, 0, 100, true}, {136, 0, 50, false}, {186, 0, 60, false}};
    std::vector<SoundChunk> chunks = {{246, 480}};
    MovieInfo movie;
    movie.duration_ms = 100;
    movie.next_track_id = 3;
    movie.video = {1080, 2340, kSps, kPps, 100, 9000, durations, samples};
    movie.sound = SoundTrackInfo{480, 10, chunks};
    auto moov = moov_box(movie);

    auto top = boxes_in(moov, 0, moov.size());
    ASSERT_EQ(types(top), std::vector<std::string>{"moov"});
    EXPECT_EQ(top[0].size, moov.size());
    EXPECT_EQ(types(children(moov, top[0])), (std::vector<std::string>{"mvhd", "trak", "trak"}));
    auto video = find_box(moov, {"moov", "trak"});
    EXPECT_EQ(types(children(moov, *video)), (std::vector<std::string>{"tkhd", "mdia"}));
    EXPECT_EQ(types(children(moov, *find_box(moov, {"moov", "trak", "mdia"}))),
              (std::vector<std::string>{"mdhd", "hdlr", "minf"}));
    EXPECT_EQ(types(children(moov, *find_box(moov, {"moov", "trak", "mdia", "minf"}))),
              (std::vector<std::string>{"vmhd", "hdlr", "dinf", "stbl"}));
    EXPECT_EQ(types(children(moov, *find_box(moov, {"moov", "trak", "mdia", "minf", "stbl"}))),
              (std::vector<std::string>{"stsd", "stts", "stss", "stsc", "stsz", "co64"}));
    EXPECT_EQ(
        box_bytes(moov, *find_box(moov, {"moov", "trak", "mdia", "minf", "stbl", "stsc"})),
        hex("0000001c") + ascii("stsc") + hex("00000000 00000001 00000001 00000001 00000001"));
    EXPECT_EQ(types(children(moov, *find_box(moov, {"moov", "trak#2", "mdia", "minf"}))),
              (std::vector<std::string>{"smhd", "hdlr", "dinf", "stbl"}));
    EXPECT_EQ(types(children(moov, *find_box(moov, {"moov", "trak#2", "mdia", "minf", "stbl"}))),
              (std::vector<std::string>{"stsd", "stts", "stsc", "stsz", "co64"}));
    EXPECT_EQ(box_bytes(moov, *find_box(moov, {"moov", "trak#2", "mdia", "minf", "stbl", "co64"})),
              hex("00000018") + ascii("co64") + hex("00000000 00000001 00000000000000f6"));
    EXPECT_EQ(box_bytes(moov, *find_box(moov, {"moov", "mvhd"})), mvhd_box(100, 3));
}

TEST(Boxes, SoundTrackWithoutSound) {
    auto trak = sound_trak(SoundTrackInfo{0, 0, {}});
    auto stbl = *find_box(trak, {"trak", "mdia", "minf", "stbl"});
    auto kids = children(trak, stbl);
    ASSERT_EQ(types(kids), (std::vector<std::string>{"stsd", "stts", "stsc", "stsz", "co64"}));
    EXPECT_EQ(box_bytes(trak, kids[1]),
              hex("00000018") + ascii("stts") + hex("00000000 00000001 00000000 00000001"));
    EXPECT_EQ(box_bytes(trak, kids[2]), hex("00000010") + ascii("stsc") + hex("00000000 00000000"));
    EXPECT_EQ(box_bytes(trak, kids[3]),
              hex("00000014") + ascii("stsz") + hex("00000000 00000004 00000000"));
    EXPECT_EQ(box_bytes(trak, kids[4]), hex("00000010") + ascii("co64") + hex("00000000 00000000"));
    EXPECT_EQ(box_bytes(trak, *find_box(trak, {"trak", "mdia", "mdhd"})), mdhd_box(48000, 0));
}

TEST(Boxes, MovieWithoutSoundHasOneTrack) {
    std::vector<std::uint32_t> durations = {3000};
    std::vector<VideoSample> samples = {{36, 0, 100, true}};
    MovieInfo movie;
    movie.duration_ms = 33;
    movie.next_track_id = 2;
    movie.video = {320, 240, kSps, kPps, 33, 3000, durations, samples};
    auto moov = moov_box(movie);
    EXPECT_EQ(types(children(moov, *find_box(moov, {"moov"}))),
              (std::vector<std::string>{"mvhd", "trak"}));
    EXPECT_EQ(types(children(moov, *find_box(moov, {"moov", "trak", "mdia", "minf", "stbl"}))),
              (std::vector<std::string>{"stsd", "stts", "stsc", "stsz", "co64"}));
}

TEST(Boxes, AVideoTrackWithoutSamplesHasEmptyTables) {
    auto trak = video_trak({320, 240, kSps, kPps, 0, 0, {}, {}});
    auto kids = children(trak, *find_box(trak, {"trak", "mdia", "minf", "stbl"}));
    ASSERT_EQ(types(kids), (std::vector<std::string>{"stsd", "stts", "stsc", "stsz", "co64"}));
    EXPECT_EQ(box_bytes(trak, kids[1]), hex("00000010") + ascii("stts") + zeros(8));
    EXPECT_EQ(box_bytes(trak, kids[2]), hex("00000010") + ascii("stsc") + zeros(8));
    EXPECT_EQ(box_bytes(trak, kids[3]), hex("00000014") + ascii("stsz") + zeros(12));
    EXPECT_EQ(box_bytes(trak, kids[4]), hex("00000010") + ascii("co64") + zeros(8));
}

}  // namespace
}  // namespace talvio
