/*
 * Defines the commands that can be sent to the phone as plain structs, joined in one variant that
 * the decoder produces and the encoder consumes. The field types are also the limits of what is
 * accepted: a JSON number that does not fit its integer field is an error, not a wrapped value.
 * The numeric and bool fields have no default values, so code that declares one of these structs
 * has to set every field before using it.
 */
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "lib/json.hpp"

namespace talvio {

// One command for the phone, as the page describes it.
namespace control {
struct Key {
    std::uint8_t action;
    std::uint32_t keycode, repeat, meta_state;
};
struct Text {
    std::string text;
};
struct Touch {
    std::uint8_t action;
    std::int64_t pointer_id;
    std::int32_t x, y;
    std::uint16_t width, height;
    float pressure;
    std::uint32_t action_button, buttons;
};
struct Scroll {
    std::int32_t x, y;
    std::uint16_t width, height;
    float hscroll, vscroll;
    std::uint32_t buttons;
};
struct BackOrScreenOn {
    std::uint8_t action;
};
struct ExpandNotifications {};
struct ExpandSettings {};
struct CollapsePanels {};
struct SetClipboard {
    std::uint64_t sequence;
    std::string text;
    bool paste;
};
struct SetDisplayPower {
    bool on;
};
struct RotateDevice {};
struct ResetVideo {};
}  // namespace control

using ControlMsg =
    std::variant<control::Key, control::Text, control::Touch, control::Scroll,
                 control::BackOrScreenOn, control::ExpandNotifications, control::ExpandSettings,
                 control::CollapsePanels, control::SetClipboard, control::SetDisplayPower,
                 control::RotateDevice, control::ResetVideo>;

// Gives the first problem found as a text. `duplicates` lists member names that occurred more than
// once in the source text; a listed name is an error only if the command reads that field.
std::expected<ControlMsg, std::string> decode_control_msg(
    const Json& object, const std::vector<std::string>& duplicates = {});

// The server's binary form of the message.
std::vector<std::uint8_t> encode_control_msg(const ControlMsg& msg);

// Fixed-point forms used on the wire.
std::uint16_t pressure_fixed(float pressure);
std::int16_t scroll_fixed(float amount);

}  // namespace talvio
