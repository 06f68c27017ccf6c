#include "recorder/annexb.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvio {
namespace {

using Units = std::vector<std::vector<std::uint8_t>>;

Units split(const std::vector<std::uint8_t>& payload) {
    Units units;
    for (auto unit : split_annexb(payload)) units.emplace_back(unit.begin(), unit.end());
    return units;
}

struct SplitCase {
    std::string name;
    std::vector<std::uint8_t> payload;
    Units units;
};

class AnnexBSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(AnnexBSplit, GivesTheUnits) {
    EXPECT_EQ(split(GetParam().payload), GetParam().units);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnnexBSplit,
    ::testing::Values(
        SplitCase{"Empty", {}, {}}, SplitCase{"OneByte", {0x65}, {{0x65}}},
        SplitCase{"TwoBytes", {0x00, 0x00}, {{0x00, 0x00}}},
        SplitCase{"NoStartCode", {0x65, 0x88, 0x00, 0x01}, {{0x65, 0x88, 0x00, 0x01}}},
        SplitCase{"ThreeByteCodes",
                  {0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xce},
                  {{0x67, 0x42}, {0x68, 0xce}}},
        SplitCase{"FourByteCodesLoseTheirExtraZero",
                  {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1f, 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80},
                  {{0x67, 0x42, 0x00, 0x1f}, {0x68, 0xce, 0x3c, 0x80}}},
        SplitCase{
            "BytesBeforeTheFirstCodeAreIgnored", {0xaa, 0xbb, 0, 0, 1, 0x65, 0x01}, {{0x65, 0x01}}},
        SplitCase{"EmptyUnitsAreDropped", {0, 0, 1, 0, 0, 1, 0x09, 0xf0, 0, 0, 1}, {{0x09, 0xf0}}},
        SplitCase{
            "TrailingZerosOfTheLastUnitStay", {0, 0, 1, 0x41, 0x9a, 0, 0}, {{0x41, 0x9a, 0, 0}}},
        SplitCase{"OnlyAStartCode", {0, 0, 1}, {}},
        SplitCase{"ZerosWithoutAOne", {0, 0, 0, 0, 0}, {{0, 0, 0, 0, 0}}},
        SplitCase{"OneWithoutTwoZerosIsData", {0, 0, 1, 0x65, 0, 1, 0x02}, {{0x65, 0, 1, 0x02}}}),
    [](const auto& info) { return info.param.name; });

TEST(NalType, IsTheLowFiveBits) {
    const std::uint8_t sps[] = {0x67}, pps[] = {0x68}, idr[] = {0x65}, aud[] = {0x09};
    EXPECT_EQ(nal_type(sps), kNalSps);
    EXPECT_EQ(nal_type(pps), kNalPps);
    EXPECT_EQ(nal_type(idr), 5);
    EXPECT_EQ(nal_type(aud), kNalDelimiter);
    EXPECT_EQ(nal_type({}), -1);
}

TEST(HasPicture, NeedsASliceUnit) {
    EXPECT_TRUE(
        has_picture(std::vector<std::uint8_t>{0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x65, 0x88}));
    EXPECT_TRUE(has_picture(std::vector<std::uint8_t>{0, 0, 1, 0x41, 0x9a}));
    EXPECT_FALSE(has_picture(std::vector<std::uint8_t>{0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xce}));
    EXPECT_FALSE(has_picture(std::vector<std::uint8_t>{0, 0, 1, 0x09, 0xf0, 0, 0, 1, 0x06, 0x05}));
    EXPECT_FALSE(has_picture({}));
}

}  // namespace
}  // namespace talvio
