/*
 * Turns a control command from JSON into a typed message, and a typed message into the bytes the
 * server reads. decode_control_msg picks the struct by the "type" member and fills it through one
 * fields::Reader, which remembers the first error, so the fields are read in a row and checked
 * once at the end. encode_control_msg visits the variant and writes a type byte followed by the
 * fields in a fixed order, using Writer for big-endian numbers and length-prefixed text. The two
 * halves share only the ControlMsg variant, and encoding has no error path: values out of range
 * are clamped and long text is cut.
 */
#include "session/control_codec.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "session/json_fields.hpp"

namespace talvio {

namespace {

// These names appear, in this order, in the error for an unknown type. The list is separate from
// the chain of comparisons in decode_control_msg, so a new command has to be added to both.
constexpr std::array<const char*, 12> kVariants = {"key",
                                                   "text",
                                                   "touch",
                                                   "scroll",
                                                   "backOrScreenOn",
                                                   "expandNotifications",
                                                   "expandSettings",
                                                   "collapsePanels",
                                                   "setClipboard",
                                                   "setDisplayPower",
                                                   "rotateDevice",
                                                   "resetVideo"};

constexpr std::size_t kTextLimit = 300;
// In bytes, not characters. A clipboard message has 14 bytes before its text (type 1, sequence 8,
// paste 1, length 4), so the longest one is 262144 bytes.
constexpr std::size_t kClipboardLimit = 262130;

// Cuts UTF-8 text to at most `limit` bytes without splitting a character.
std::string_view cut_utf8(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // text[end] is the first byte left out. While it is a continuation byte (10xxxxxx) the cut
    // would fall inside a character, so it moves back. With a limit of 300 and 299 ASCII letters
    // before a two-byte "é", end goes from 300 to 299 and the whole "é" is dropped.
    std::size_t end = limit;
    while (end > 0 && (static_cast<std::uint8_t>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

class Writer {
  public:
    // Enough for the largest message without text: a touch takes exactly 32 bytes, so only text
    // makes the buffer grow.
    Writer() { bytes_.reserve(32); }
    void u8(std::uint8_t v) { bytes_.push_back(v); }
    void u16(std::uint16_t v) { big_endian(v, 2); }
    void u32(std::uint32_t v) { big_endian(v, 4); }
    void u64(std::uint64_t v) { big_endian(v, 8); }
    void text(std::string_view t, std::size_t limit) {
        std::string_view cut = cut_utf8(t, limit);
        // The length counts the bytes after the cut; the original size would make the receiver
        // wait for bytes that are not sent.
        u32(static_cast<std::uint32_t>(cut.size()));
        bytes_.insert(bytes_.end(), cut.begin(), cut.end());
    }
    // Moves the buffer out, so this is the last call on a Writer.
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

  private:
    void big_endian(std::uint64_t v, int n) {
        // Highest byte first: 0x0102 with n = 2 is shifted by 8 and then by 0, giving 01 02.
        for (int i = n - 1; i >= 0; --i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    std::vector<std::uint8_t> bytes_;
};

}  // namespace

std::uint16_t pressure_fixed(float pressure) {
    float clamped = std::clamp(pressure, 0.0f, 1.0f);
    // Full pressure would scale to 65536, one more than 16 bits hold, so it gets the largest value
    // instead. Below that the scale is exact: 0.5 gives 32768 (0x8000).
    if (clamped >= 1.0f) return 0xFFFF;
    return static_cast<std::uint16_t>(std::clamp(clamped * 65536.0f, 0.0f, 65535.0f));
}

std::int16_t scroll_fixed(float amount) {
    // One unit of scrolling is 1/16 of full scale, so 1.0 becomes 2048 and -16.0 becomes -32768.
    // Amounts beyond 16 either way are held at the ends of the range.
    float scaled = std::clamp(amount / 16.0f, -1.0f, 1.0f);
    // Positive full scale would be 32768, which a signed 16-bit value cannot hold.
    if (scaled >= 1.0f) return 0x7FFF;
    return static_cast<std::int16_t>(std::clamp(scaled * 32768.0f, -32768.0f, 32767.0f));
}

std::expected<ControlMsg, std::string> decode_control_msg(
    const Json& object, const std::vector<std::string>& duplicates) {
    fields::Reader in(object, duplicates);
    std::string type = in.required<std::string>("type");
    // Without this check a missing or mistyped "type" would go on as an empty string and be
    // reported as an unknown variant.
    if (in.error()) return std::unexpected(*in.error());

    ControlMsg msg;
    if (type == "key") {
        control::Key m;
        m.action = in.required<std::uint8_t>("action");
        m.keycode = in.required<std::uint32_t>("keycode");
        m.repeat = in.required<std::uint32_t>("repeat");
        m.meta_state = in.required<std::uint32_t>("metaState");
        msg = m;
    } else if (type == "text") {
        msg = control::Text{in.required<std::string>("text")};
    } else if (type == "touch") {
        control::Touch m;
        m.action = in.required<std::uint8_t>("action");
        m.pointer_id = in.required<std::int64_t>("pointerId");
        m.x = in.required<std::int32_t>("x");
        m.y = in.required<std::int32_t>("y");
        m.width = in.required<std::uint16_t>("width");
        m.height = in.required<std::uint16_t>("height");
        m.pressure = in.required<float>("pressure");
        m.action_button = in.required<std::uint32_t>("actionButton");
        m.buttons = in.required<std::uint32_t>("buttons");
        msg = m;
    } else if (type == "scroll") {
        control::Scroll m;
        m.x = in.required<std::int32_t>("x");
        m.y = in.required<std::int32_t>("y");
        m.width = in.required<std::uint16_t>("width");
        m.height = in.required<std::uint16_t>("height");
        m.hscroll = in.required<float>("hscroll");
        m.vscroll = in.required<float>("vscroll");
        m.buttons = in.required<std::uint32_t>("buttons");
        msg = m;
    } else if (type == "backOrScreenOn") {
        msg = control::BackOrScreenOn{in.required<std::uint8_t>("action")};
    } else if (type == "expandNotifications") {
        msg = control::ExpandNotifications{};
    } else if (type == "expandSettings") {
        msg = control::ExpandSettings{};
    } else if (type == "collapsePanels") {
        msg = control::CollapsePanels{};
    } else if (type == "setClipboard") {
        control::SetClipboard m;
        m.sequence = in.required<std::uint64_t>("sequence");
        m.text = in.required<std::string>("text");
        m.paste = in.required<bool>("paste");
        msg = m;
    } else if (type == "setDisplayPower") {
        msg = control::SetDisplayPower{in.required<bool>("on")};
    } else if (type == "rotateDevice") {
        msg = control::RotateDevice{};
    } else if (type == "resetVideo") {
        msg = control::ResetVideo{};
    } else {
        std::string names;
        for (const char* name : kVariants)
            names += fmt::format("{}`{}`", names.empty() ? "" : ", ", name);
        return std::unexpected(
            fmt::format("unknown variant `{}`, expected one of {}", type, names));
    }
    // After a failed read the remaining fields hold zeros or empty text, so msg may be half filled
    // and must not leave this function before this check. Members that no branch asks for are
    // ignored.
    if (in.error()) return std::unexpected(*in.error());
    return msg;
}

std::vector<std::uint8_t> encode_control_msg(const ControlMsg& msg) {
    Writer out;
    // The type bytes are written out because they are not the variant's index: 8 and 12 to 16 are
    // unused here, and SetClipboard, at index 8, is sent as 9. A new alternative needs its own
    // branch; without one this still compiles and returns an empty message.
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, control::Key>) {
                out.u8(0);
                out.u8(m.action);
                out.u32(m.keycode);
                out.u32(m.repeat);
                out.u32(m.meta_state);
            } else if constexpr (std::is_same_v<T, control::Text>) {
                out.u8(1);
                out.text(m.text, kTextLimit);
            } else if constexpr (std::is_same_v<T, control::Touch>) {
                out.u8(2);
                out.u8(m.action);
                // The casts to unsigned keep the bits, so a pointer id of -1 goes out as eight FF
                // bytes; negative coordinates work the same way in four.
                out.u64(static_cast<std::uint64_t>(m.pointer_id));
                out.u32(static_cast<std::uint32_t>(m.x));
                out.u32(static_cast<std::uint32_t>(m.y));
                out.u16(m.width);
                out.u16(m.height);
                out.u16(pressure_fixed(m.pressure));
                out.u32(m.action_button);
                out.u32(m.buttons);
            } else if constexpr (std::is_same_v<T, control::Scroll>) {
                out.u8(3);
                out.u32(static_cast<std::uint32_t>(m.x));
                out.u32(static_cast<std::uint32_t>(m.y));
                out.u16(m.width);
                out.u16(m.height);
                out.u16(static_cast<std::uint16_t>(scroll_fixed(m.hscroll)));
                out.u16(static_cast<std::uint16_t>(scroll_fixed(m.vscroll)));
                out.u32(m.buttons);
            } else if constexpr (std::is_same_v<T, control::BackOrScreenOn>) {
                out.u8(4);
                out.u8(m.action);
            } else if constexpr (std::is_same_v<T, control::ExpandNotifications>) {
                out.u8(5);
            } else if constexpr (std::is_same_v<T, control::ExpandSettings>) {
                out.u8(6);
            } else if constexpr (std::is_same_v<T, control::CollapsePanels>) {
                out.u8(7);
            } else if constexpr (std::is_same_v<T, control::SetClipboard>) {
                out.u8(9);
                out.u64(m.sequence);
                out.u8(m.paste ? 1 : 0);
                out.text(m.text, kClipboardLimit);
            } else if constexpr (std::is_same_v<T, control::SetDisplayPower>) {
                out.u8(10);
                out.u8(m.on ? 1 : 0);
            } else if constexpr (std::is_same_v<T, control::RotateDevice>) {
                out.u8(11);
            } else if constexpr (std::is_same_v<T, control::ResetVideo>) {
                out.u8(17);
            }
        },
        msg);
    return out.take();
}

}  // namespace talvio
