/*
 * Checks the path from a JSON control message to its bytes: decoding yields either a message or an
 * error text, and encoding turns a message into a type byte followed by its fields. The tests
 * compare whole byte layouts, the fixed-point conversions at their limits, the shortening of long
 * text, and the exact wording of decoding errors.
 */
#include "session/control_codec.hpp"

#include <gtest/gtest.h>

namespace talvio {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Runs decoding and encoding in one go. A decoding failure is recorded with its text and gives
// empty bytes, so the caller's comparison fails too instead of reading a missing message.
Bytes encode(const char* json) {
    auto msg = decode_control_msg(Json::parse(json));
    EXPECT_TRUE(msg) << json << ": " << msg.error();
    return msg ? encode_control_msg(*msg) : Bytes{};
}

TEST(ControlCodec, ByteLayouts) {
    struct Case {
        const char* json;
        Bytes bytes;
    };
    // Numbers are big-endian and negatives are two's complement: x = -5 becomes FF FF FF FB, and
    // width 1080 becomes 04 38. Text is preceded by a four-byte length that counts UTF-8 bytes,
    // not characters, so "hé" has length 3. Unknown fields, as in the resetVideo case, are
    // ignored.
    const Case cases[] = {
        {R"({"type":"key","action":0,"keycode":3,"repeat":0,"metaState":0})",
         {0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0}},
        {R"({"type":"key","action":1,"keycode":29,"repeat":2,"metaState":4096})",
         {0, 1, 0, 0, 0, 29, 0, 0, 0, 2, 0, 0, 0x10, 0}},
        {R"({"type":"text","text":""})", {1, 0, 0, 0, 0}},
        {R"({"type":"text","text":"hé"})", {1, 0, 0, 0, 3, 'h', 0xC3, 0xA9}},
        {R"({"type":"touch","action":2,"pointerId":-1,"x":-5,"y":300,"width":1080,"height":2400,
             "pressure":0.5,"actionButton":1,"buttons":1})",
         {2, 2,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFB, 0, 0,
          1, 0x2C, 0x04, 0x38, 0x09, 0x60, 0x80, 0x00, 0,    0,    0,    1,    0,    0,    0, 1}},
        {R"({"type":"scroll","x":10,"y":20,"width":720,"height":1600,"hscroll":-0.5,"vscroll":1,
             "buttons":0})",
         {3, 0, 0, 0, 10, 0, 0, 0, 20, 0x02, 0xD0, 0x06, 0x40, 0xFC, 0x00, 0x08, 0x00, 0, 0, 0, 0}},
        {R"({"type":"backOrScreenOn","action":1})", {4, 1}},
        {R"({"type":"expandNotifications"})", {5}},
        {R"({"type":"expandSettings"})", {6}},
        {R"({"type":"collapsePanels"})", {7}},
        {R"({"type":"setClipboard","sequence":1,"text":"ab","paste":true})",
         {9, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 2, 'a', 'b'}},
        {R"({"type":"setDisplayPower","on":false})", {10, 0}},
        {R"({"type":"setDisplayPower","on":true})", {10, 1}},
        {R"({"type":"rotateDevice"})", {11}},
        {R"({"type":"resetVideo","ignored":1})", {17}},
    };
    for (const Case& c : cases) EXPECT_EQ(encode(c.json), c.bytes) << c.json;
}

TEST(ControlCodec, FixedPointPressureAndScroll) {
    struct Pressure {
        float in;
        std::uint16_t out;
    };
    // Pressure is scaled by 65536, so 0.5 gives 0x8000. At 1.0 the product would be 65536, one too
    // many for 16 bits, so it is held at 0xFFFF; negative input becomes 0.
    for (auto [in, out] : {Pressure{0.5f, 0x8000},
                           {1.0f, 0xFFFF},
                           {1.5f, 0xFFFF},
                           {-1.0f, 0},
                           {0.0f, 0},
                           {0.99999f, 0xFFFF}})
        EXPECT_EQ(pressure_fixed(in), out) << in;
    struct Scroll {
        float in;
        std::uint16_t out;
    };
    // Scroll is divided by 16 and scaled by 32768: 1 gives 2048, or 0x0800. An input of 16 would
    // give 32768 and is held at 0x7FFF, while -16 fits exactly as 0x8000. The cast lets negative
    // results be compared as bit patterns.
    for (auto [in, out] : {Scroll{16, 0x7FFF},
                           {20, 0x7FFF},
                           {-16, 0x8000},
                           {-20, 0x8000},
                           {8, 0x4000},
                           {-0.5f, 0xFC00},
                           {1, 0x0800},
                           {0, 0}})
        EXPECT_EQ(static_cast<std::uint16_t>(scroll_fixed(in)), out) << in;
}

TEST(ControlCodec, TextIsCutWithoutSplittingACharacter) {
    // One byte over the 300-byte limit for text; the 5 bytes added below are the type and the
    // length.
    std::string ascii(301, 'a');
    Bytes bytes = encode(("{\"type\":\"text\",\"text\":\"" + ascii + "\"}").c_str());
    ASSERT_EQ(bytes.size(), 5u + 300);
    EXPECT_EQ(bytes[4], 44);  // 300 = 0x012C
    EXPECT_EQ(bytes[3], 1);

    // The accented letter takes bytes 300 and 301. Cutting at 300 would leave half of it, so the
    // whole letter goes and 299 bytes remain.
    std::string accent = std::string(299, 'a') + "\xC3\xA9";
    bytes = encode(("{\"type\":\"text\",\"text\":\"" + accent + "\"}").c_str());
    EXPECT_EQ(bytes.size(), 5u + 299);

    // The same rule with a three-byte character and the larger clipboard limit. The 14 bytes added
    // below are the type, an eight-byte sequence, the paste flag and a four-byte length.
    std::string clip(262129, 'x');
    clip += "\xE2\x82\xAC";  // the euro sign would end at byte 262132
    auto msg = decode_control_msg(
        Json{{"type", "setClipboard"}, {"sequence", 0}, {"text", clip}, {"paste", false}});
    ASSERT_TRUE(msg);
    EXPECT_EQ(encode_control_msg(*msg).size(), 14u + 262129);
}

TEST(ControlCodec, DecodingErrors) {
    struct Case {
        Json json;
        const char* error;
    };
    // Several integers are one past their type's range: 256 for u8, 2^31 for i32 and 2^63 for i64.
    // They must be refused, not wrapped. Numeric text such as "1" is not converted to a number.
    const Case cases[] = {
        {Json::parse(R"({"action":0})"), "missing field `type`"},
        {Json::parse(R"({"type":"swipe"})"),
         "unknown variant `swipe`, expected one of `key`, `text`, `touch`, `scroll`, "
         "`backOrScreenOn`, "
         "`expandNotifications`, `expandSettings`, `collapsePanels`, `setClipboard`, "
         "`setDisplayPower`, `rotateDevice`, `resetVideo`"},
        {Json::parse(R"({"type":"key","action":0,"keycode":3,"repeat":0})"),
         "missing field `metaState`"},
        {Json::parse(R"({"type":"key","action":256,"keycode":3,"repeat":0,"metaState":0})"),
         "invalid value: integer `256`, expected u8"},
        {Json::parse(R"({"type":"touch","action":0,"pointerId":9223372036854775808,"x":0,"y":0,
                          "width":1,"height":1,"pressure":1,"actionButton":0,"buttons":0})"),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {Json::parse(R"({"type":"touch","action":0,"pointerId":-1,"x":0,"y":0,"width":70000,
                          "height":1,"pressure":1,"actionButton":0,"buttons":0})"),
         "invalid value: integer `70000`, expected u16"},
        {Json::parse(R"({"type":"touch","action":0,"pointerId":-1,"x":2147483648,"y":0,"width":1,
                          "height":1,"pressure":1,"actionButton":0,"buttons":0})"),
         "invalid value: integer `2147483648`, expected i32"},
        {Json::parse(R"({"type":"scroll","x":0,"y":0,"width":1,"height":1,"hscroll":"1",
                          "vscroll":0,"buttons":0})"),
         "invalid type: string \"1\", expected f32"},
        {Json::parse(R"({"type":5})"), "invalid type: integer `5`, expected a string"},
        {Json::parse(R"({"type":"setClipboard","sequence":-1,"text":"","paste":true})"),
         "invalid value: integer `-1`, expected u64"},
    };
    for (const Case& c : cases) {
        auto msg = decode_control_msg(c.json);
        ASSERT_FALSE(msg) << c.json.dump();
        EXPECT_EQ(msg.error(), c.error);
    }
    // A parsed JSON object keeps one value per key, so repeated names are passed separately. Such
    // a name fails the message even though its fields are otherwise valid.
    auto repeated = decode_control_msg(Json::parse(R"({"type":"text","text":"b"})"), {"text"});
    EXPECT_EQ(repeated.error(), "duplicate field `text`");
}

}  // namespace
}  // namespace talvio
