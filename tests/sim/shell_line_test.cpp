// The simulated phone's sh reading the command lines adb hands it.

#include "shell_line.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace talvio::phone_sim {
namespace {

// A null `output` means the line has no redirection, which is not the same as a redirection to an
// empty name. `words` holds the arguments after quotes and escapes are gone.
struct LineCase {
    std::string line;
    std::vector<std::string> words;
    std::optional<std::string> output;
};

// Pieces that touch form one word, whatever quotes each has: a'b c'"d e"f joins a, b c, d e and f
// into "ab cd ef". Inside double quotes a backslash acts only before characters special there, so
// \$ gives $ while \n stays a backslash and an n. A # or ~ is taken as plain text when it is
// quoted or not at the start of a word.
TEST(ShellLine, SplitsAndUnquotesLikeSh) {
    const std::vector<LineCase> cases = {
        {"ip route", {"ip", "route"}, std::nullopt},
        {"  stat\t-c %s  /data/local/tmp/a.jar\n",
         {"stat", "-c", "%s", "/data/local/tmp/a.jar"},
         std::nullopt},
        {"cat > '/sdcard/Download/.talvio-0123456789abcdef.part'",
         {"cat"},
         "/sdcard/Download/.talvio-0123456789abcdef.part"},
        {"cat >'/sdcard/Download/a b.txt'", {"cat"}, "/sdcard/Download/a b.txt"},
        {"cat>/x", {"cat"}, "/x"},
        // A quote inside a name: close the quotes, an escaped quote, open them again.
        {"mv '/sdcard/Download/it'\\''s.txt' '/sdcard/Download/it'\\''s (1).txt'",
         {"mv", "/sdcard/Download/it's.txt", "/sdcard/Download/it's (1).txt"},
         std::nullopt},
        {"ls -1a '/sdcard/Download/'", {"ls", "-1a", "/sdcard/Download/"}, std::nullopt},
        {"rm -f ''", {"rm", "-f", ""}, std::nullopt},
        {"a'b c'\"d e\"f", {"ab cd ef"}, std::nullopt},
        {R"(x "a \"b\" \$ \\ \n" c\ d \'e\')",
         {"x", "a \"b\" $ \\ \\n", "c d", "'e'"},
         std::nullopt},
        {"'$HOME|*' \"a|b;c*?\"", {"$HOME|*", "a|b;c*?"}, std::nullopt},
        {"a\\\nb", {"ab"}, std::nullopt},
        {"x=1 a#b '#c' a~", {"x=1", "a#b", "#c", "a~"}, std::nullopt},
        {"", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto parsed = parse_shell_line(c.line);
        // Stops the test at the first refused line, because the checks below dereference the
        // result.
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(parsed->words, c.words);
        // Comparing the optionals also catches a redirection reported where the line has none.
        EXPECT_EQ(parsed->output, c.output);
    }
}

// The message shows which kind of refusal it is. Lines that sh itself would reject, such as an
// unclosed quote or a > without a name, get its syntax error. Lines that are valid sh but use a
// feature the simulator lacks get an adb: message naming the character. Double quotes do not hide
// $, so "$HOME" is refused, while the other test accepts it in single quotes.
TEST(ShellLine, RefusesWhatItCannotReadRight) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"cat > '/sdcard/x", "/system/bin/sh: syntax error: no closing quote"},
        {"echo \"abc", "/system/bin/sh: syntax error: no closing quote"},
        {"cat >", "/system/bin/sh: syntax error: unexpected newline"},
        {"cat > ", "/system/bin/sh: syntax error: unexpected newline"},
        {"ls | cat", "adb: the phone simulator's shell does not take '|'"},
        {"true; reboot", "adb: the phone simulator's shell does not take ';'"},
        {"echo $HOME", "adb: the phone simulator's shell does not take '$'"},
        {"echo \"$HOME\"", "adb: the phone simulator's shell does not take '$'"},
        {"echo `id`", "adb: the phone simulator's shell does not take '`'"},
        {"ls /sdcard/*.apk", "adb: the phone simulator's shell does not take '*'"},
        {"cat < /x", "adb: the phone simulator's shell does not take '<'"},
        {"cat 2>/x", "adb: the phone simulator's shell does not take '>'"},
        {"cat > a > b", "adb: the phone simulator's shell does not take '>'"},
        {"cat >> a", "adb: the phone simulator's shell does not take '>'"},
        {"# comment", "adb: the phone simulator's shell does not take '#'"},
        {"ls ~/x", "adb: the phone simulator's shell does not take '~'"},
    };
    for (const auto& [line, error] : cases) {
        SCOPED_TRACE(line);
        auto parsed = parse_shell_line(line);
        // error() has a meaning only when there is no value, so this check has to come before it.
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), error);
    }
}

}  // namespace
}  // namespace talvio::phone_sim
