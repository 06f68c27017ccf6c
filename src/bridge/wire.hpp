#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "lib/command_registry.hpp"
#include "lib/json.hpp"

// The bridge's wire form between page and back end, as pure functions over bytes:
//   page -> back end, text:   {"id": n, "cmd": "name", "args": {...}}
//   page -> back end, binary: u32 BE call id, u16 BE name length, name (UTF-8), body
//   back end -> page, text:   {"id": n, "ok": value} | {"id": n, "err": "text"} |
//                             {"event": "name", "payload": {...}}
//   back end -> page, binary: u32 BE channel id, then one channel message
namespace talvio::wire {

struct TextCall {
    std::uint64_t id;
    std::string cmd;
    Json args;
    // Member names that appear more than once inside an object argument, by argument name. The
    // parsed value keeps the last of them; strict decoders refuse repeated fields.
    Duplicates duplicates;
};

struct BinaryCall {
    std::uint32_t id;
    std::string cmd;
    Bytes body;
};

// A frame that cannot be answered because it carries no usable call id.
struct Malformed {
    std::string why;
};

// A call that has an id but is not well formed: answered with this error text.
struct BadCall {
    std::uint64_t id;
    std::string error;
};

// The deepest nesting of objects and arrays a text call may have; the page's calls need a few.
inline constexpr std::size_t kMaxDepth = 32;

// The most members one object of a text call may have: the page's objects have a handful, and
// reading an object costs time that grows with the square of its members.
inline constexpr std::size_t kMaxMembers = 1024;

// Refuses a call nested deeper than kMaxDepth, or with an object of more than kMaxMembers
// members, as soon as the parser gets there.
std::expected<TextCall, std::variant<Malformed, BadCall>> parse_text_call(std::string_view text);
std::expected<BinaryCall, Malformed> parse_binary_call(std::span<const std::uint8_t> frame);

std::string encode_ok(std::uint64_t id, const Json& value);
std::string encode_err(std::uint64_t id, std::string_view error);
std::string encode_event(std::string_view event, const Json& payload);

inline std::array<std::uint8_t, 4> channel_header(std::uint32_t channel) {
    return {static_cast<std::uint8_t>(channel >> 24), static_cast<std::uint8_t>(channel >> 16),
            static_cast<std::uint8_t>(channel >> 8), static_cast<std::uint8_t>(channel)};
}

}  // namespace talvio::wire
