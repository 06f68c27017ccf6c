/*
 * Packs PNG files, unchanged, into ICO and ICNS containers in memory. Both writers first check the
 * count and total size, then take each image's side from its own PNG header through square_side()
 * and write the container's fields around the payloads. ICO puts its directory first and the
 * images after it, with little-endian numbers; ICNS puts a tag and a length before each image,
 * with big-endian ones. Unusable input throws, and the partly built bytes are dropped.
 */
#include "icon_containers.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <string>

namespace talvio::icons {
namespace {

constexpr std::array<std::uint8_t, 8> kPngSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// The caller must make sure that four bytes exist from `at` on. Each byte is widened before
// shifting, so a top byte of 0x80 or more can't overflow a signed int. Bytes 00 00 01 00 give 256.
std::uint32_t read_be32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
           (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

void put_le16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_le32(Bytes& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>((v >> shift) & 0xff));
}

void put_be32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>((v >> shift) & 0xff));
}

// Taking an array of exactly five chars makes the compiler reject a literal that isn't four
// characters long. The terminating zero is not written.
void put_tag(Bytes& out, const char (&tag)[5]) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(tag[i]));
}

// Gives the one side length both formats need; `container` only prefixes the error text. Zero is
// refused here because an ICO size byte of 0 would be read as 256.
std::uint32_t square_side(const Bytes& png, const char* container) {
    const auto size = read_png_size(png);
    if (!size) throw std::invalid_argument(std::string(container) + ": payload is not a PNG");
    if (size->width != size->height || size->width == 0)
        throw std::invalid_argument(std::string(container) + ": PNG is not square (" +
                                    std::to_string(size->width) + "x" +
                                    std::to_string(size->height) + ")");
    return size->width;
}

}  // namespace

std::optional<PngSize> read_png_size(std::span<const std::uint8_t> png) {
    // Signature, then the IHDR chunk, which must come first: length 13, type, width, height.
    constexpr std::size_t kIhdrEnd = 8 + 4 + 4 + 8;
    // The length test comes first: it covers the 8 signature bytes compared next and the fixed
    // offsets up to 23 read below.
    if (png.size() < kIhdrEnd ||
        !std::equal(kPngSignature.begin(), kPngSignature.end(), png.begin()))
        return std::nullopt;
    if (read_be32(png, 8) != 13 || png[12] != 'I' || png[13] != 'H' || png[14] != 'D' ||
        png[15] != 'R')
        return std::nullopt;
    return PngSize{read_be32(png, 16), read_be32(png, 20)};
}

Bytes make_ico(std::span<const Bytes> pngs) {
    if (pngs.empty()) throw std::invalid_argument("ico: no images");
    // The directory stores the count in 16 bits, so a larger one would be cut off.
    if (pngs.size() > std::numeric_limits<std::uint16_t>::max())
        throw std::invalid_argument("ico: too many images");

    constexpr std::size_t kHeader = 6;
    constexpr std::size_t kEntry = 16;
    std::size_t total = kHeader + kEntry * pngs.size();
    for (const auto& png : pngs) total += png.size();
    // Directory sizes and offsets are 32-bit. Checking the whole file once makes the narrowing
    // casts below lossless.
    if (total > std::numeric_limits<std::uint32_t>::max())
        throw std::invalid_argument("ico: images too large");

    Bytes out;
    out.reserve(total);
    put_le16(out, 0);  // reserved
    put_le16(out, 1);  // 1 = icon, 2 = cursor
    put_le16(out, static_cast<std::uint16_t>(pngs.size()));

    // Image data starts right after the directory. For two images of 100 and 200 bytes that is 6 +
    // 2 * 16 = 38, so the entries hold offsets 38 and 138 and the file ends at 338.
    auto offset = static_cast<std::uint32_t>(kHeader + kEntry * pngs.size());
    for (const auto& png : pngs) {
        const std::uint32_t side = square_side(png, "ico");
        if (side > 256)
            throw std::invalid_argument("ico: " + std::to_string(side) + " px is larger than 256");
        const auto sideByte = static_cast<std::uint8_t>(side == 256 ? 0 : side);  // 0 means 256
        out.push_back(sideByte);                                                  // width
        out.push_back(sideByte);                                                  // height
        out.push_back(0);   // palette colours: none
        out.push_back(0);   // reserved
        put_le16(out, 1);   // colour planes
        put_le16(out, 32);  // bits per pixel
        put_le32(out, static_cast<std::uint32_t>(png.size()));
        put_le32(out, offset);
        offset += static_cast<std::uint32_t>(png.size());
    }
    // Must follow the same order as the entries, since their offsets were summed in that order.
    for (const auto& png : pngs) out.insert(out.end(), png.begin(), png.end());
    return out;
}

Bytes make_icns(std::span<const Bytes> pngs) {
    if (pngs.empty()) throw std::invalid_argument("icns: no images");

    // Starts with the file's own 8-byte header, because the length written after the "icns" tag
    // covers the whole file.
    std::size_t total = 8;
    for (const auto& png : pngs) total += 8 + png.size();
    if (total > std::numeric_limits<std::uint32_t>::max())
        throw std::invalid_argument("icns: images too large");

    Bytes out;
    out.reserve(total);
    put_tag(out, "icns");
    put_be32(out, static_cast<std::uint32_t>(total));
    for (const auto& png : pngs) {
        const std::uint32_t side = square_side(png, "icns");
        // The element type is what states the size in this format, so a side without a type can't
        // be stored. A 48 px image, fine in an ICO, throws here.
        switch (side) {
            case 16:
                put_tag(out, "icp4");
                break;
            case 32:
                put_tag(out, "icp5");
                break;
            case 64:
                put_tag(out, "icp6");
                break;
            case 128:
                put_tag(out, "ic07");
                break;
            case 256:
                put_tag(out, "ic08");
                break;
            case 512:
                put_tag(out, "ic09");
                break;
            case 1024:
                put_tag(out, "ic10");
                break;
            default:
                throw std::invalid_argument("icns: no element type for " + std::to_string(side) +
                                            " px");
        }
        // A 100-byte PNG is recorded as 108.
        put_be32(out, static_cast<std::uint32_t>(8 + png.size()));  // length counts its own header
        out.insert(out.end(), png.begin(), png.end());
    }
    return out;
}

}  // namespace talvio::icons
