// A pre-encoded clip cut into what a phone sends: hand-written Annex B streams, each NAL unit
// small but with the header bits that matter (the type, and first_mb_in_slice's first bit).

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "video/clip.hpp"

namespace talvio::phone_sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Feeds small byte streams to split_clip and compares either the configuration and picture units
// it returns or the text of the ClipError it throws. Input and expectation are joined from the
// same named NAL units, so a row shows directly which units are kept, merged, rewritten or
// dropped. Two tables drive two parameterised tests, one for streams that split and one for
// streams that are refused. The tests share nothing but constants, so their order does not matter.
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Start codes are kept apart from the NAL bytes so that a row can choose its own. The expectations
// use kLong throughout, so a unit that came in behind kShort must come out with four bytes in
// front.
const Bytes kLong = {0, 0, 0, 1};
const Bytes kShort = {0, 0, 1};

// The low five bits of the first byte are the H.264 type: 0x67 & 0x1F is 7 for an SPS, 0x68 gives
// 8 for a PPS, 0x65 gives 5 for an IDR slice and 0x41 gives 1 for a non-IDR slice.
const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xD9};
// Same type as kSps but other content, so a splitter that told repeats by type alone would lose
// it.
const Bytes kOtherSps = {0x67, 0x64, 0x00, 0x1F, 0xAC};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
const Bytes kSei = {0x06, 0x05, 0x02, 0xAB, 0xCD, 0x80};
const Bytes kAud = {0x09, 0xF0};
// 0x88 = 1000 1000: first_mb_in_slice is 0, so these start a picture.
const Bytes kIdrFirst = {0x65, 0x88, 0x84, 0x00, 0x21};
// 0x9A = 1001 1010 has its top bit set, so this starts a picture too. The bytes after it differ
// from kPFirstAgain, which makes swapped or merged pictures show up in the comparison.
const Bytes kPFirst = {0x41, 0x9A, 0x02, 0x11};
const Bytes kPFirstAgain = {0x41, 0x9A, 0x04, 0x22};
// 0x0E = 0000 1110: first_mb_in_slice is 27, a later slice of the same picture.
const Bytes kIdrSecond = {0x65, 0x0E, 0x88, 0x42};
const Bytes kPSecond = {0x41, 0x0E, 0x9A, 0x33};

// The equality lets whole vectors be compared at once, and PrintTo marks key pictures when a
// comparison fails.
struct Unit {
    Bytes annexb;
    bool key;
    friend bool operator==(const Unit&, const Unit&) = default;
    friend void PrintTo(const Unit& unit, std::ostream* os) {
        *os << (unit.key ? "key " : "") << ::testing::PrintToString(unit.annexb);
    }
};

// The stream is the input; config and units are what must come out. Only the name is printed,
// which keeps the byte vectors out of the test listing.
struct SplitCase {
    std::string name;
    Bytes stream;
    Bytes config;
    std::vector<Unit> units;
    friend void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }
};

class ClipSplits : public ::testing::TestWithParam<SplitCase> {};

TEST_P(ClipSplits, IntoConfigAndOnePacketPerPicture) {
    const auto& c = GetParam();
    Clip clip = split_clip(c.stream);
    EXPECT_EQ(clip.config, c.config);
    std::vector<Unit> units;
    // Copied into the local Unit because the vector comparison below uses its equality and its
    // printer.
    for (const auto& unit : clip.units) units.push_back({unit.annexb, unit.key});
    EXPECT_EQ(units, c.units);
}

// In the trailing zeros row, {0, 0} before kLong and the last {0} belong to no NAL unit and must
// vanish. In the two-slice row, six slices make three units, because just kIdrFirst, kPFirst and
// kPFirstAgain have the first bit set. Repeated parameter sets are dropped from both outputs,
// while kOtherSps is appended to the configuration although a picture came before it.
INSTANTIATE_TEST_SUITE_P(
    Clip, ClipSplits,
    ::testing::Values(
        SplitCase{"ThreeByteStartCodesBecomeFourByteOnes",
                  join({kShort, kSps, kShort, kPps, kShort, kIdrFirst, kShort, kPFirst}),
                  join({kLong, kSps, kLong, kPps}),
                  {{join({kLong, kIdrFirst}), true}, {join({kLong, kPFirst}), false}}},
        SplitCase{"FourByteStartCodesAndTrailingZeros",
                  join({kLong, kSps, kLong, kPps, kLong, kIdrFirst, {0, 0}, kLong, kPFirst, {0}}),
                  join({kLong, kSps, kLong, kPps}),
                  {{join({kLong, kIdrFirst}), true}, {join({kLong, kPFirst}), false}}},
        SplitCase{"SeiStaysWithItsPictureDelimitersGo",
                  join({kLong, kAud, kLong, kSps, kLong, kPps, kLong, kSei, kLong, kIdrFirst, kLong,
                        kAud, kLong, kSei, kShort, kPFirst}),
                  join({kLong, kSps, kLong, kPps}),
                  {{join({kLong, kSei, kLong, kIdrFirst}), true},
                   {join({kLong, kSei, kLong, kPFirst}), false}}},
        SplitCase{"TwoSlicePicturesStayWhole",
                  join({kLong, kSps, kLong, kPps, kLong, kIdrFirst, kLong, kIdrSecond, kLong,
                        kPFirst, kLong, kPSecond, kShort, kPFirstAgain, kShort, kPSecond}),
                  join({kLong, kSps, kLong, kPps}),
                  {{join({kLong, kIdrFirst, kLong, kIdrSecond}), true},
                   {join({kLong, kPFirst, kLong, kPSecond}), false},
                   {join({kLong, kPFirstAgain, kLong, kPSecond}), false}}},
        SplitCase{
            "BackToBackPPicturesWithoutDelimiters",
            join({kLong, kSps, kLong, kPps, kLong, kIdrFirst, kLong, kPFirst, kLong, kPFirstAgain}),
            join({kLong, kSps, kLong, kPps}),
            {{join({kLong, kIdrFirst}), true},
             {join({kLong, kPFirst}), false},
             {join({kLong, kPFirstAgain}), false}}},
        SplitCase{"RepeatedParameterSetsAreNeitherSentAgainNorInFrames",
                  join({kLong, kSps, kLong, kPps, kLong, kIdrFirst, kLong, kPFirst, kLong, kSps,
                        kLong, kPps, kLong, kIdrFirst, kLong, kIdrSecond}),
                  join({kLong, kSps, kLong, kPps}),
                  {{join({kLong, kIdrFirst}), true},
                   {join({kLong, kPFirst}), false},
                   {join({kLong, kIdrFirst, kLong, kIdrSecond}), true}}},
        SplitCase{
            "EveryDistinctParameterSetIsConfiguration",
            join({kLong, kSps, kLong, kPps, kLong, kIdrFirst, kLong, kOtherSps, kLong, kIdrFirst}),
            join({kLong, kSps, kLong, kPps, kLong, kOtherSps}),
            {{join({kLong, kIdrFirst}), true}, {join({kLong, kIdrFirst}), true}}},
        SplitCase{"BytesBeforeTheFirstStartCodeAreNoUnit",
                  join({{0x12, 0x34}, kLong, kSps, kLong, kPps, kLong, kIdrFirst}),
                  join({kLong, kSps, kLong, kPps}),
                  {{join({kLong, kIdrFirst}), true}}}),
    [](const auto& info) { return info.param.name; });

struct RefusalCase {
    std::string name;
    Bytes stream;
    std::string reason;
    friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class ClipRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ClipRefusals, SayWhy) {
    const auto& c = GetParam();
    try {
        split_clip(c.stream);
        // Reached when split_clip returns normally; without it a stream that is wrongly accepted
        // would pass the test silently.
        FAIL() << "accepted";
    } catch (const ClipError& error) {
        EXPECT_EQ(std::string(error.what()), c.reason);
    }
}

// The rows also fix which reason wins. An empty stream and one without start codes have no picture
// either, yet the parameter sets are what is reported. An SPS alone is not enough, an SEI does not
// count as a picture, and an IDR picture later in the stream does not make up for a P picture at
// the start.
INSTANTIATE_TEST_SUITE_P(
    Clip, ClipRefusals,
    ::testing::Values(
        RefusalCase{"StartsWithAPPicture",
                    join({kLong, kSps, kLong, kPps, kLong, kPFirst, kLong, kIdrFirst}),
                    "it does not start with an IDR picture"},
        RefusalCase{"NoParameterSets", join({kLong, kIdrFirst, kLong, kPFirst}),
                    "it has no SPS and PPS"},
        RefusalCase{"NoPps", join({kLong, kSps, kLong, kIdrFirst}), "it has no SPS and PPS"},
        RefusalCase{"OnlyParameterSets", join({kLong, kSps, kLong, kPps, kLong, kSei}),
                    "it holds no picture"},
        RefusalCase{"Empty", {}, "it has no SPS and PPS"},
        RefusalCase{"NotAnnexB", {0x12, 0x34, 0x56, 0x78}, "it has no SPS and PPS"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace talvio::phone_sim
