#pragma once

// Reading QuickTime boxes back in tests: hex literals and a walk through the box tree.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvio::testing {

// "00 01 ff" and the like; spaces and line breaks are ignored.
inline std::vector<std::uint8_t> hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    int high = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

inline std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a,
                                           const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline std::vector<std::uint8_t> zeros(std::size_t n) {
    return std::vector<std::uint8_t>(n, 0);
}

inline std::vector<std::uint8_t> ascii(std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

inline std::uint64_t be(std::span<const std::uint8_t> bytes) {
    std::uint64_t v = 0;
    for (auto b : bytes) v = v << 8 | b;
    return v;
}

struct BoxRef {
    std::string type;
    std::size_t offset = 0, size = 0;  // of the whole box, header included
};

// The boxes laid one after another in bytes[begin, end).
inline std::vector<BoxRef> boxes_in(std::span<const std::uint8_t> bytes, std::size_t begin,
                                    std::size_t end) {
    std::vector<BoxRef> found;
    while (begin + 8 <= end) {
        std::uint64_t size = be(bytes.subspan(begin, 4));
        std::size_t header = 8;
        if (size == 1) {
            size = be(bytes.subspan(begin + 8, 8));
            header = 16;
        }
        if (size < header || begin + size > end) {
            ADD_FAILURE() << "bad box size " << size << " at " << begin;
            break;
        }
        found.push_back({std::string(bytes.begin() + begin + 4, bytes.begin() + begin + 8), begin,
                         static_cast<std::size_t>(size)});
        begin += size;
    }
    return found;
}

inline std::vector<BoxRef> children(std::span<const std::uint8_t> bytes, const BoxRef& parent) {
    return boxes_in(bytes, parent.offset + 8, parent.offset + parent.size);
}

inline std::vector<std::string> types(const std::vector<BoxRef>& boxes) {
    std::vector<std::string> out;
    for (auto& b : boxes) out.push_back(b.type);
    return out;
}

// The box along a path of types from the top; "trak#2" is the second "trak".
inline std::optional<BoxRef> find_box(std::span<const std::uint8_t> bytes,
                                      const std::vector<std::string>& path) {
    std::vector<BoxRef> level = boxes_in(bytes, 0, bytes.size());
    std::optional<BoxRef> at;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const std::string& step = path[i];
        std::string type = step.substr(0, 4);
        int nth = step.size() > 5 ? std::stoi(step.substr(5)) : 1;
        at.reset();
        for (const BoxRef& b : level)
            if (b.type == type && --nth == 0) {
                at = b;
                break;
            }
        if (!at) return std::nullopt;
        if (i + 1 < path.size()) level = children(bytes, *at);
    }
    return at;
}

inline std::vector<std::uint8_t> box_bytes(std::span<const std::uint8_t> bytes, const BoxRef& box) {
    return std::vector<std::uint8_t>(bytes.begin() + box.offset,
                                     bytes.begin() + box.offset + box.size);
}

}  // namespace talvio::testing
