/*
 * Decodes the binary control protocol into JSON. read_control_message reads one type byte, which
 * decides how many fixed bytes follow; Fields takes those in one read and hands them out in wire
 * order, and read_text handles the length-prefixed strings. The calls to next() must match the
 * wire layout in order and width, and their sizes must add up to the number given to read(). No
 * state is kept between messages, so one that is not consumed to its end leaves the stream
 * unusable for the next.
 */
#include "server/control_messages.hpp"

#include <array>
#include <cstdint>
#include <string>

#include "net/sockets.hpp"
#include "server/wire.hpp"

namespace talvio::phone_sim {
namespace {

using nlohmann::json;

// More than any message the computer sends (its clipboard limit is 262130 bytes).
constexpr std::uint32_t kMaxText = 1 << 20;

// Reads the fixed part of a message, then hands out its fields in order.
class Fields {
  public:
    // Resets the offset, so one object could serve several reads; after a failure the buffer holds
    // no usable message and next() must not be called.
    bool read(int fd, std::size_t size) {
        bytes_.resize(size);
        at_ = 0;
        return read_exact(fd, bytes_.data(), size);
    }
    template <class T>
    T next() {
        // The caller keeps within the size given to read(). T also fixes the signedness, so a
        // pointerId of eight FF bytes comes out as -1.
        T value = get_be<T>(bytes_.data() + at_);
        at_ += sizeof(T);
        return value;
    }

  private:
    std::basic_string<unsigned char> bytes_;
    std::size_t at_ = 0;
};

double pressure(std::uint16_t fixed) {
    // 0x8000 gives 0.5. The largest value is mapped to exactly 1.0, as 65535 / 65536 would fall
    // just short.
    return fixed == 0xFFFF ? 1.0 : fixed / 65536.0;
}

// The computer divides scroll amounts by 16 before sending them.
double scroll_amount(std::int16_t fixed) {
    // 2048 / 32768 is 0.0625, times 16 gives 1.0; 0x7FFF stands for a full 16 and -32768 gives
    // -16.
    return (fixed == 0x7FFF ? 1.0 : fixed / 32768.0) * 16.0;
}

ControlRead message(json value) {
    return {ControlRead::Kind::message, std::move(value), 0};
}

ControlRead ended() {
    return {};
}

// A u32 length, then that many bytes of text.
std::optional<std::string> read_text(int fd, ControlRead& failure) {
    // The callers pass failure in as ended, and it is changed for an oversized length alone, so
    // they can return it whatever went wrong.
    unsigned char length_bytes[4];
    if (!read_exact(fd, length_bytes, 4)) return std::nullopt;
    auto length = get_be<std::uint32_t>(length_bytes);
    // Checked before allocating, so a bad length cannot ask for up to 4 GiB; the text itself is
    // left unread.
    if (length > kMaxText) {
        failure.kind = ControlRead::Kind::too_long;
        return std::nullopt;
    }
    std::string text(length, '\0');
    if (!read_exact(fd, text.data(), length)) return std::nullopt;
    return text;
}

}  // namespace

ControlRead read_control_message(int fd) {
    unsigned char type = 0;
    if (!read_exact(fd, &type, 1)) return ended();
    Fields f;
    ControlRead failure;
    switch (type) {
        case 0:  // key
            // 1 + 4 + 4 + 4 bytes.
            if (!f.read(fd, 13)) return ended();
            // Braced lists are evaluated left to right, so these next() calls run in wire order;
            // as plain function arguments their order would be unspecified.
            return message({{"type", "key"},
                            {"action", f.next<std::uint8_t>()},
                            {"keycode", f.next<std::uint32_t>()},
                            {"repeat", f.next<std::uint32_t>()},
                            {"metaState", f.next<std::uint32_t>()}});
        case 1: {  // text
            auto text = read_text(fd, failure);
            if (!text) return failure;
            return message({{"type", "text"}, {"text", *text}});
        }
        case 2: {  // touch
            // 1 + 8 + 4 + 4 + 2 + 2 + 2 + 4 + 4 = 31 bytes.
            if (!f.read(fd, 31)) return ended();
            json m{{"type", "touch"}};
            m["action"] = f.next<std::uint8_t>();
            m["pointerId"] = f.next<std::int64_t>();
            m["x"] = f.next<std::int32_t>();
            m["y"] = f.next<std::int32_t>();
            m["width"] = f.next<std::uint16_t>();
            m["height"] = f.next<std::uint16_t>();
            m["pressure"] = pressure(f.next<std::uint16_t>());
            m["actionButton"] = f.next<std::uint32_t>();
            m["buttons"] = f.next<std::uint32_t>();
            return message(std::move(m));
        }
        case 3: {  // scroll
            // 4 + 4 + 2 + 2 + 2 + 2 + 4 = 20 bytes.
            if (!f.read(fd, 20)) return ended();
            json m{{"type", "scroll"}};
            m["x"] = f.next<std::int32_t>();
            m["y"] = f.next<std::int32_t>();
            m["width"] = f.next<std::uint16_t>();
            m["height"] = f.next<std::uint16_t>();
            m["hscroll"] = scroll_amount(f.next<std::int16_t>());
            m["vscroll"] = scroll_amount(f.next<std::int16_t>());
            m["buttons"] = f.next<std::uint32_t>();
            return message(std::move(m));
        }
        case 4:
            if (!f.read(fd, 1)) return ended();
            return message({{"type", "backOrScreenOn"}, {"action", f.next<std::uint8_t>()}});
        case 5:
            return message({{"type", "expandNotifications"}});
        case 6:
            return message({{"type", "expandSettings"}});
        case 7:
            return message({{"type", "collapsePanels"}});
        case 8:
            if (!f.read(fd, 1)) return ended();
            return message({{"type", "getClipboard"}, {"copyKey", f.next<std::uint8_t>()}});
        case 9: {  // setClipboard
            // Eight bytes of sequence and one paste flag come ahead of the text.
            if (!f.read(fd, 9)) return ended();
            auto sequence = f.next<std::uint64_t>();
            bool paste = f.next<std::uint8_t>() != 0;
            auto text = read_text(fd, failure);
            if (!text) return failure;
            return message({{"type", "setClipboard"},
                            {"sequence", sequence},
                            {"text", *text},
                            {"paste", paste}});
        }
        case 10:
            if (!f.read(fd, 1)) return ended();
            return message({{"type", "setDisplayPower"}, {"on", f.next<std::uint8_t>() != 0}});
        case 11:
            return message({{"type", "rotateDevice"}});
        case 17:
            return message({{"type", "resetVideo"}});
        default:
            // Without a known layout the length of the message is unknown too, so nothing past the
            // type byte is read.
            return {ControlRead::Kind::unknown_type, nullptr, type};
    }
}

}  // namespace talvio::phone_sim
