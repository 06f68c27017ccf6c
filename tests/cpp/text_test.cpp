/*
 * Checks the text helpers on raw bytes: repairing broken UTF-8, splitting into words and lines,
 * trimming and validating.
 */
#include "lib/text.hpp"

#include <gtest/gtest.h>

namespace talvio {
namespace {

TEST(Utf8Lossy, ReplacesInvalidSequencesLikeTheUnicodePractice) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    };
    // A correct beginning that breaks off becomes one replacement character, so E2 82 gives one.
    // In ED A0 80 the second byte already cannot follow the first, so each of the three bytes gets
    // its own.
    const Case cases[] = {
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB1", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB1"},
        {"a\xFF"
         "b",
         "a" + R + "b"},
        {"\xC0\xAF", R + R},                  // overlong
        {"\xED\xA0\x80", R + R + R},          // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},  // past U+10FFFF
        {"\xE2\x82", R},                      // truncated at the end
        {"\xE2\x82"
         "A",
         R + "A"},  // truncated before ASCII
        {"\xF0\x9F\x93", R},
        {"\x80\x80", R + R},  // lone continuation bytes
        {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
    };
    for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace talvio

namespace talvio {
namespace {

TEST(Text, WordsLinesAndTrimUseUnicodeWhiteSpace) {
    using V = std::vector<std::string_view>;
    // The literal is split because the compiler would read the d after \x83 as another hex digit.
    EXPECT_EQ(split_words("  a\tb \xC2\xA0 c\xE2\x80\x83"
                          "d\xE3\x80\x80"),
              (V{"a", "b", "c", "d"}));
    EXPECT_EQ(split_words(""), V{});
    EXPECT_EQ(split_words("caf\xC3\xA9 x"), (V{"caf\xC3\xA9", "x"}));  // é is no space
    // A newline at the end opens no further line, while an empty line in the middle is kept.
    EXPECT_EQ(split_lines("a\r\nb\n\nc\n"), (V{"a", "b", "", "c"}));
    EXPECT_EQ(split_lines("a\rb"), (V{"a\rb"}));
    EXPECT_EQ(trim("\xE2\x80\xA8 \t x y \xC2\x85\n"), "x y");
    EXPECT_EQ(trim(" \t "), "");
    EXPECT_TRUE(is_utf8("caf\xC3\xA9"));
    EXPECT_FALSE(is_utf8("caf\xC3"));
}

}  // namespace
}  // namespace talvio
