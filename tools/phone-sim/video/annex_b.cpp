/*
 * Cuts H.264 byte streams into NAL units and builds such streams, either unit by unit or from an
 * avcC record. Splitting copies nothing: the spans point into the caller's stream, which must stay
 * alive and unmoved while they are used. Building copies the bytes into a vector.
 */
#include "video/annex_b.hpp"

namespace talvio::phone_sim {

std::vector<std::span<const std::uint8_t>> split_nal_units(std::span<const std::uint8_t> stream) {
    std::vector<std::span<const std::uint8_t>> units;
    bool open = false;  // bytes before the first start code belong to no unit
    std::size_t start = 0;
    // Ends the open unit, dropping zeros before the next start code. In 00 00 01 67 AA 00 00 00 01
    // 68 the code is found at index 6, and the zero at index 5 is trimmed, leaving 67 AA and then
    // 68. A NAL unit cannot end in a zero byte, so no data is lost.
    auto close = [&](std::size_t end) {
        if (!open) return;
        while (end > start && stream[end - 1] == 0) --end;
        if (end > start) units.push_back(stream.subspan(start, end - start));
    };
    // Written as i + 2 < size because size - 2 would wrap around for a stream shorter than two
    // bytes.
    for (std::size_t i = 0; i + 2 < stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            close(i);
            open = true;
            start = i + 3;
            i += 2;
        }
    }
    close(stream.size());
    return units;
}

void append_nal_unit(std::vector<std::uint8_t>& stream, std::span<const std::uint8_t> nal) {
    stream.insert(stream.end(), {0, 0, 0, 1});
    stream.insert(stream.end(), nal.begin(), nal.end());
}

std::vector<std::uint8_t> avcc_to_annex_b(std::span<const std::uint8_t> record) {
    std::vector<std::uint8_t> out;
    std::size_t at = 5;
    // Reads a count, then that many sets, each behind a two-byte big-endian length. The mask keeps
    // the count bits: 0xE1 & 0x1F is one set. It moves `at` along and checks the bounds before
    // each read.
    auto read_sets = [&](std::size_t count_mask) {
        if (at >= record.size()) return false;
        std::size_t count = record[at++] & count_mask;
        for (std::size_t i = 0; i < count; ++i) {
            if (at + 2 > record.size()) return false;
            std::size_t length = (std::size_t{record[at]} << 8) | record[at + 1];
            at += 2;
            if (at + length > record.size()) return false;
            append_nal_unit(out, record.subspan(at, length));
            at += length;
        }
        return true;
    };
    // The order matters, as both calls advance `at`: the SPS list comes first, with a five-bit
    // count, then the PPS list with a full byte. A failure discards sets already copied.
    if (record.size() < 7 || record[0] != 1 || !read_sets(0x1F) || !read_sets(0xFF)) return {};
    return out;
}

}  // namespace talvio::phone_sim
