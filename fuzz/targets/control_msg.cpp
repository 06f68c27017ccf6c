// Control messages from the page: the "msg" object of a send_control call, parsed as the bridge
// parses the frame, decoded, and encoded for the phone.

#include <cstdint>
#include <string>
#include <variant>

#include "bridge/wire.hpp"
#include "fuzz_support.hpp"
#include "lib/text.hpp"
#include "session/control_codec.hpp"

namespace {

using namespace talvio;

constexpr std::size_t kTextLimit = 300;
// Together with the 14-byte head checked below, the largest clipboard message is 262,144 bytes, or
// 256 KiB.
constexpr std::size_t kClipboardLimit = 262130;

// The caller makes sure that four bytes exist from at on. Widening before the shift matters: a
// byte promotes to signed int, where << 24 could reach the sign bit.
std::uint32_t be32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
           (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
}

// The text a message carries went out whole, or cut at a character boundary close to the limit.
void check_text(const std::vector<std::uint8_t>& bytes, std::size_t head, const std::string& text,
                std::size_t limit) {
    // Comes first because the subtraction below would wrap around on a shorter message.
    FUZZ_CHECK(bytes.size() >= head);
    std::size_t sent = bytes.size() - head;
    // The length is the last field of the head: bytes 1 to 4 for a 5-byte head, bytes 10 to 13 for
    // a 14-byte one.
    FUZZ_CHECK(be32(bytes, head - 4) == sent);
    FUZZ_CHECK(sent <= limit);
    std::string_view out(reinterpret_cast<const char*>(bytes.data()) + head, sent);
    FUZZ_CHECK(std::string_view(text).starts_with(out));
    FUZZ_CHECK(is_utf8(out));
    // A UTF-8 character has at most four bytes, so backing up to a boundary loses at most three.
    // With a limit of 300 and a four-byte character starting at 297, 297 bytes go out and 300 -
    // 297 = 3 passes.
    if (text.size() <= limit)
        FUZZ_CHECK(sent == text.size());
    else
        FUZZ_CHECK(limit - sent < 4);
}

// Picks the expected type byte and size by the message's kind at compile time. A kind without a
// branch here is checked only for not being empty.
void check_encoding(const ControlMsg& msg) {
    auto bytes = encode_control_msg(msg);
    FUZZ_CHECK(!bytes.empty());
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            auto fixed = [&](std::uint8_t type, std::size_t length) {
                FUZZ_CHECK(bytes[0] == type);
                FUZZ_CHECK(bytes.size() == length);
            };
            if constexpr (std::is_same_v<T, control::Key>) {
                fixed(0, 14);
            } else if constexpr (std::is_same_v<T, control::Text>) {
                FUZZ_CHECK(bytes[0] == 1);
                check_text(bytes, 5, m.text, kTextLimit);
            } else if constexpr (std::is_same_v<T, control::Touch>) {
                fixed(2, 32);
            } else if constexpr (std::is_same_v<T, control::Scroll>) {
                fixed(3, 21);
            } else if constexpr (std::is_same_v<T, control::BackOrScreenOn>) {
                fixed(4, 2);
            } else if constexpr (std::is_same_v<T, control::ExpandNotifications>) {
                fixed(5, 1);
            } else if constexpr (std::is_same_v<T, control::ExpandSettings>) {
                fixed(6, 1);
            } else if constexpr (std::is_same_v<T, control::CollapsePanels>) {
                fixed(7, 1);
            } else if constexpr (std::is_same_v<T, control::SetClipboard>) {
                FUZZ_CHECK(bytes[0] == 9);
                // The size test guards the read of byte 9 and has to stay on the left of the &&.
                FUZZ_CHECK(bytes.size() >= 14 && bytes[9] == (m.paste ? 1 : 0));
                check_text(bytes, 14, m.text, kClipboardLimit);
            } else if constexpr (std::is_same_v<T, control::SetDisplayPower>) {
                fixed(10, 2);
            } else if constexpr (std::is_same_v<T, control::RotateDevice>) {
                fixed(11, 1);
            } else if constexpr (std::is_same_v<T, control::ResetVideo>) {
                fixed(17, 1);
            }
        },
        msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The wrapping below adds 60 bytes, 58 before the input and 2 after, so the finished frame
    // stays within the bridge's text limit.
    if (size > fuzz::kTextFrameLimit - 64) return 0;
    std::string frame = R"({"id":1,"cmd":"send_control","args":{"serial":"R58","msg":)";
    // The input goes in unescaped, so it can close the object early or add arguments of its own.
    // That is why msg is looked up and its type checked after parsing.
    frame.append(fuzz::text_of(data, size));
    frame.append("}}");
    auto call = wire::parse_text_call(frame);
    if (!call) return 0;
    auto msg = call->args.find("msg");
    if (msg == call->args.end() || !msg->is_object()) return 0;
    // A parsed object holds one value per key, so names repeated inside msg are reported beside it
    // and handed to the decoder separately; no entry means an empty list.
    auto duplicates = call->duplicates.find("msg");
    auto decoded =
        decode_control_msg(*msg, duplicates == call->duplicates.end() ? std::vector<std::string>{}
                                                                      : duplicates->second);
    // Refusing a message is a normal outcome, but it has to come with a reason.
    if (!decoded) {
        FUZZ_CHECK(!decoded.error().empty());
        return 0;
    }
    check_encoding(*decoded);
    return 0;
}
