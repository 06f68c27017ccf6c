#include "icon_containers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

using talvio::icons::Bytes;
using talvio::icons::make_icns;
using talvio::icons::make_ico;
using talvio::icons::read_png_size;

namespace {

// The writers only look at the signature and IHDR, so a header plus a few
// marker bytes stands in for a real PNG; the marker shows payloads stay intact.
Bytes fakePng(std::uint32_t width, std::uint32_t height, std::uint8_t marker = 0xab) {
    Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (std::uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8)
            png.push_back(static_cast<std::uint8_t>(v >> shift));
    png.insert(png.end(), {8, 6, 0, 0, 0});        // depth, RGBA, compression, filter, interlace
    png.insert(png.end(), 4 + width % 7, marker);  // "CRC" and a size-dependent tail
    return png;
}

std::uint32_t le16(const Bytes& b, std::size_t at) {
    return b.at(at) | (b.at(at + 1) << 8);
}

std::uint32_t le32(const Bytes& b, std::size_t at) {
    return le16(b, at) | (le16(b, at + 2) << 16);
}

std::uint32_t be32(const Bytes& b, std::size_t at) {
    return (std::uint32_t{b.at(at)} << 24) | (std::uint32_t{b.at(at + 1)} << 16) |
           (std::uint32_t{b.at(at + 2)} << 8) | b.at(at + 3);
}

std::string tag(const Bytes& b, std::size_t at) {
    return {static_cast<char>(b.at(at)), static_cast<char>(b.at(at + 1)),
            static_cast<char>(b.at(at + 2)), static_cast<char>(b.at(at + 3))};
}

Bytes slice(const Bytes& b, std::size_t at, std::size_t length) {
    if (at + length > b.size()) {
        ADD_FAILURE() << "range " << at << "+" << length << " runs past " << b.size() << " bytes";
        return {};
    }
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(at),
                 b.begin() + static_cast<std::ptrdiff_t>(at + length));
}

}  // namespace

TEST(ReadPngSize, ReadsWidthAndHeightFromIhdr) {
    const auto size = read_png_size(fakePng(300, 1024));
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(size->width, 300u);
    EXPECT_EQ(size->height, 1024u);
}

TEST(ReadPngSize, RejectsWhatIsNotPng) {
    Bytes png = fakePng(32, 32);
    EXPECT_FALSE(read_png_size(Bytes(png.begin(), png.begin() + 20)).has_value());
    Bytes badSignature = png;
    badSignature[1] = 'Q';
    EXPECT_FALSE(read_png_size(badSignature).has_value());
    Bytes notIhdr = png;
    notIhdr[12] = 'X';
    EXPECT_FALSE(read_png_size(notIhdr).has_value());
    EXPECT_FALSE(read_png_size(Bytes{}).has_value());
}

TEST(MakeIco, DirectoryDescribesEveryPngPayload) {
    const std::vector<Bytes> pngs{fakePng(16, 16, 1), fakePng(32, 32, 2), fakePng(48, 48, 3),
                                  fakePng(256, 256, 4)};
    const Bytes ico = make_ico(pngs);

    EXPECT_EQ(le16(ico, 0), 0u);  // reserved
    EXPECT_EQ(le16(ico, 2), 1u);  // icon type
    ASSERT_EQ(le16(ico, 4), pngs.size());

    const std::uint32_t expectedSides[] = {16, 32, 48, 0};  // 0 stands for 256
    std::size_t expectedOffset = 6 + 16 * pngs.size();
    std::size_t expectedTotal = expectedOffset;
    for (std::size_t i = 0; i < pngs.size(); ++i) {
        SCOPED_TRACE(i);
        const std::size_t entry = 6 + 16 * i;
        EXPECT_EQ(ico.at(entry), expectedSides[i]);      // width
        EXPECT_EQ(ico.at(entry + 1), expectedSides[i]);  // height
        EXPECT_EQ(ico.at(entry + 2), 0u);
        EXPECT_EQ(ico.at(entry + 3), 0u);
        EXPECT_EQ(le16(ico, entry + 4), 1u);
        EXPECT_EQ(le16(ico, entry + 6), 32u);
        const std::uint32_t length = le32(ico, entry + 8);
        const std::uint32_t offset = le32(ico, entry + 12);
        EXPECT_EQ(length, pngs[i].size());
        EXPECT_EQ(offset, expectedOffset);
        EXPECT_EQ(slice(ico, offset, length), pngs[i]);
        EXPECT_TRUE(read_png_size(slice(ico, offset, length)).has_value());
        expectedOffset += length;
        expectedTotal += pngs[i].size();
    }
    EXPECT_EQ(ico.size(), expectedTotal);
}

TEST(MakeIco, RejectsUnusableInput) {
    EXPECT_THROW(make_ico(std::vector<Bytes>{}), std::invalid_argument);
    EXPECT_THROW(make_ico(std::vector<Bytes>{fakePng(512, 512)}), std::invalid_argument);
    EXPECT_THROW(make_ico(std::vector<Bytes>{fakePng(32, 16)}), std::invalid_argument);
    EXPECT_THROW(make_ico(std::vector<Bytes>{Bytes{1, 2, 3}}), std::invalid_argument);
}

TEST(MakeIcns, ElementsCarryTypeLengthAndPng) {
    const std::vector<Bytes> pngs{fakePng(128, 128, 1), fakePng(256, 256, 2), fakePng(512, 512, 3),
                                  fakePng(1024, 1024, 4)};
    const Bytes icns = make_icns(pngs);

    EXPECT_EQ(tag(icns, 0), "icns");
    EXPECT_EQ(be32(icns, 4), icns.size());

    const char* expectedTypes[] = {"ic07", "ic08", "ic09", "ic10"};
    std::size_t at = 8;
    for (std::size_t i = 0; i < pngs.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_LE(at + 8, icns.size());
        EXPECT_EQ(tag(icns, at), expectedTypes[i]);
        const std::uint32_t length = be32(icns, at + 4);
        EXPECT_EQ(length, 8 + pngs[i].size());
        EXPECT_EQ(slice(icns, at + 8, length - 8), pngs[i]);
        at += length;
    }
    EXPECT_EQ(at, icns.size());
}

TEST(MakeIcns, MapsSmallSizesToTheirOwnTypes) {
    const Bytes icns =
        make_icns(std::vector<Bytes>{fakePng(16, 16), fakePng(32, 32), fakePng(64, 64)});
    std::size_t at = 8;
    for (const char* expected : {"icp4", "icp5", "icp6"}) {
        ASSERT_LE(at + 8, icns.size());
        EXPECT_EQ(tag(icns, at), expected);
        at += be32(icns, at + 4);
    }
    EXPECT_EQ(at, icns.size());
}

TEST(MakeIcns, RejectsUnusableInput) {
    EXPECT_THROW(make_icns(std::vector<Bytes>{}), std::invalid_argument);
    EXPECT_THROW(make_icns(std::vector<Bytes>{fakePng(48, 48)}), std::invalid_argument);
    EXPECT_THROW(make_icns(std::vector<Bytes>{fakePng(512, 256)}), std::invalid_argument);
    EXPECT_THROW(make_icns(std::vector<Bytes>{Bytes(40, 0)}), std::invalid_argument);
}
