#include "video/clip.hpp"

#include <algorithm>

#include "video/annex_b.hpp"

namespace talvio::phone_sim {
namespace {

bool is_vcl(int type) {
    return type >= nal_type::kSlice && type <= nal_type::kIdrSlice;
}

// A slice whose first_mb_in_slice is 0 starts a picture: that exp-Golomb value is the first
// thing after the header byte, and 0 is coded as a single 1 bit. Partitions B and C (types 3,
// 4) carry no first_mb_in_slice and always continue a picture.
bool starts_picture(std::span<const std::uint8_t> nal) {
    int type = type_of(nal);
    bool has_header = type == nal_type::kSlice || type == 2 || type == nal_type::kIdrSlice;
    return has_header && nal.size() > 1 && (nal[1] & 0x80) != 0;
}

// Units that, after a picture's slices, begin the next access unit: SEI, parameter sets, the
// delimiter and the reserved types 14 to 18.
bool opens_access_unit(int type) {
    return (type >= nal_type::kSei && type <= nal_type::kAccessUnitDelimiter) ||
           (type >= 14 && type <= 18);
}

void add_parameter_set(std::vector<std::vector<std::uint8_t>>& seen,
                       std::vector<std::uint8_t>& config, std::span<const std::uint8_t> nal) {
    std::vector<std::uint8_t> bytes(nal.begin(), nal.end());
    if (std::find(seen.begin(), seen.end(), bytes) != seen.end()) return;
    append_nal_unit(config, nal);
    seen.push_back(std::move(bytes));
}

}  // namespace

Clip split_clip(std::span<const std::uint8_t> stream) {
    Clip clip;
    std::vector<std::vector<std::uint8_t>> parameter_sets;
    bool has_sps = false, has_pps = false;
    AccessUnit current;
    bool current_has_slice = false;
    auto finish = [&] {
        if (current_has_slice) clip.units.push_back(std::move(current));
        current = {};
        current_has_slice = false;
    };
    for (auto nal : split_nal_units(stream)) {
        int type = type_of(nal);
        if (current_has_slice && (opens_access_unit(type) || starts_picture(nal))) finish();
        if (type == nal_type::kSps || type == nal_type::kPps) {
            (type == nal_type::kSps ? has_sps : has_pps) = true;
            add_parameter_set(parameter_sets, clip.config, nal);
            continue;
        }
        // A phone sends parameter sets only as configuration, and no delimiters.
        if (type == nal_type::kAccessUnitDelimiter) continue;
        append_nal_unit(current.annexb, nal);
        if (is_vcl(type)) current_has_slice = true;
        if (type == nal_type::kIdrSlice) current.key = true;
    }
    finish();
    if (!has_sps || !has_pps) throw ClipError("it has no SPS and PPS");
    if (clip.units.empty()) throw ClipError("it holds no picture");
    if (!clip.units.front().key) throw ClipError("it does not start with an IDR picture");
    return clip;
}

}  // namespace talvio::phone_sim
