/*
 * Checks how a recording's title becomes the path of its movie file. A title is first cleaned into
 * a stem that can serve as a file name, then the stem, a number and a test for taken names give
 * the final path. Both steps run from tables of cases whose labels become the test names, and the
 * last test joins the path choice to the real file system.
 */
#include "recorder/recording_names.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "temp_home.hpp"

namespace talvio {
namespace {

namespace fs = std::filesystem;

struct CleanCase {
    std::string label, name, stem;
};

class CleanName : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanName, GivesTheStem) {
    EXPECT_EQ(clean_recording_name(GetParam().name), GetParam().stem);
}

// Spaces are trimmed before leading dots go, and there is no second trim: ". x" keeps its inner
// space and gives " x". A refused character becomes one underscore however many bytes it has, so
// the four-byte emoji gives a single "_". Slashes are replaced too, so "../../etc/passwd" loses
// its first two dots and ends as "_.._etc_passwd". When nothing is left, the stem is "Recording".
INSTANTIATE_TEST_SUITE_P(
    Cases, CleanName,
    ::testing::Values(
        CleanCase{"Plain", "Clip", "Clip"},
        CleanCase{"KeptMarks", "My clip (take-2)_v1.0", "My clip (take-2)_v1.0"},
        CleanCase{"ThreeFullStops", "...", "Recording"}, CleanCase{"Slash", "a/b", "a_b"},
        CleanCase{"SpaceDotXSpace", " .x ", "x"}, CleanCase{"Empty", "", "Recording"},
        CleanCase{"OnlySpaces", "   ", "Recording"},
        CleanCase{"ParentFolder", "../../etc/passwd", "_.._etc_passwd"},
        CleanCase{"Backslash", "a\\b", "a_b"},
        CleanCase{"Punctuation", "a:b*c?d\"e<f>g|h", "a_b_c_d_e_f_g_h"},
        CleanCase{"TabAndNewline", "a\tb\nc", "a_b_c"},
        CleanCase{"NoBreakSpace", "a\u00a0b", "a_b"},
        CleanCase{"IdeographicSpaceIsNoSpaceToTrim", "\u3000x", "_x"},
        CleanCase{"LatinLetters", "Grüße Ærø", "Grüße Ærø"},
        CleanCase{"Cjk", "録画 テスト", "録画 テスト"}, CleanCase{"Cyrillic", "Запись", "Запись"},
        CleanCase{"DevanagariVowelSignIsAlphabetic", "कि", "कि"},
        CleanCase{"CombiningAcuteIsNot", "e\u0301", "e_"},
        CleanCase{"ArabicIndicDigit", "\u0663", "\u0663"},
        CleanCase{"RomanNumeral", "\u216b", "\u216b"},
        CleanCase{"VulgarFraction", "\u00bd", "\u00bd"},
        CleanCase{"Superscript", "x\u00b2", "x\u00b2"}, CleanCase{"Emoji", "🎥 clip", "_ clip"},
        CleanCase{"InvalidUtf8",
                  "a\xff"
                  "b",
                  "a_b"},
        CleanCase{"TruncatedSequence", "a\xc3", "a_"},
        CleanCase{"LeadingDotsAfterTrim", "  ..hidden  ", "hidden"},
        CleanCase{"InnerDotsStay", "a..b.", "a..b."}, CleanCase{"DotThenSpace", ". x", " x"}),
    [](const auto& info) { return info.param.label; });

struct NumberCase {
    std::string label;
    std::uint32_t n;
    // Bare file names, without the folder.
    std::set<std::string> taken;
    std::string file;
};

class FileNumber : public ::testing::TestWithParam<NumberCase> {};

TEST_P(FileNumber, PicksTheName) {
    const auto& c = GetParam();
    auto exists = [&](const fs::path& p) {
        // Runs on each probe, so a candidate in another folder fails the test.
        EXPECT_EQ(p.parent_path(), fs::path("/videos/Talvio"));
        return c.taken.contains(p.filename().string());
    };
    EXPECT_EQ(recording_file_path("/videos/Talvio/Clip", c.n, exists),
              fs::path("/videos/Talvio") / c.file);
}

// Number 1 adds nothing to the stem and n from 2 adds " (n)". Only a clash on that very name
// starts a second count at 2: with 12, 12-2 and 12-3 taken, the result is "Clip (12-4).mov".
INSTANTIATE_TEST_SUITE_P(
    Cases, FileNumber,
    ::testing::Values(
        NumberCase{"First", 1, {}, "Clip.mov"}, NumberCase{"Second", 2, {}, "Clip (2).mov"},
        NumberCase{"Third", 3, {"Clip.mov"}, "Clip (3).mov"},
        NumberCase{"FirstTaken", 1, {"Clip.mov"}, "Clip (1-2).mov"},
        NumberCase{"FirstTakenTwice", 1, {"Clip.mov", "Clip (1-2).mov"}, "Clip (1-3).mov"},
        NumberCase{"SecondTaken", 2, {"Clip (2).mov"}, "Clip (2-2).mov"},
        NumberCase{"OthersTakenDoNotMatter", 1, {"Clip (2).mov", "Clip (1).mov"}, "Clip.mov"},
        NumberCase{"Twelfth",
                   12,
                   {"Clip (12).mov", "Clip (12-2).mov", "Clip (12-3).mov"},
                   "Clip (12-4).mov"}),
    [](const auto& info) { return info.param.label; });

TEST(PathTaken, FilesFoldersAndDanglingLinksAreTaken) {
    testing::TempHome home;
    fs::path dir = home.path();
    std::ofstream(dir / "file.mov") << "x";
    fs::create_directory(dir / "folder.mov");
    EXPECT_TRUE(path_taken(dir / "file.mov"));
    EXPECT_TRUE(path_taken(dir / "folder.mov"));
    EXPECT_FALSE(path_taken(dir / "free.mov"));
#ifdef _WIN32
    GTEST_SKIP() << "the standard library of mingw-w64 cannot make the dangling link";
#endif
    // The target does not exist, so a check that follows links, as fs::exists does, would call
    // this name free.
    fs::create_symlink(dir / "nowhere", dir / "link.mov");
    EXPECT_TRUE(path_taken(dir / "link.mov"));
    EXPECT_EQ(recording_file_path(dir / "link", 1, path_taken), dir / "link (1-2).mov");
}

}  // namespace
}  // namespace talvio
