/*
 * Checks the rules for file names on their way to a phone: choosing a name that is not taken,
 * refusing names the phone cannot hold, recognising apps and quoting for the shell. The first
 * three are tables of inputs and answers, while the quoting is tried in a real shell.
 */
#include "transfer/transfer_names.hpp"

#include <gtest/gtest.h>

namespace talvio {
namespace {

TEST(TransferNames, AFileThatExistsGetsTheFirstFreeNumberBeforeItsExtension) {
    struct Case {
        const char* name;
        std::set<std::string> taken;
        const char* saved;
    };
    // Counting starts at 1 and takes the first gap, so with (1) and (3) taken the answer is (2).
    // The number goes before the last dot, but a dot that opens the name starts no extension:
    // .profile becomes .profile (1). Case matters, so clip.MP4 does not block clip.mp4.
    const Case cases[] = {
        {"clip.mp4", {}, "clip.mp4"},
        {"clip.mp4", {"other.mp4", "clip.MP4"}, "clip.mp4"},
        {"clip.mp4", {"clip.mp4"}, "clip (1).mp4"},
        {"clip.mp4", {"clip.mp4", "clip (1).mp4", "clip (3).mp4"}, "clip (2).mp4"},
        {"notes", {"notes"}, "notes (1)"},
        {"photos.tar.gz", {"photos.tar.gz"}, "photos.tar (1).gz"},
        {".profile", {".profile"}, ".profile (1)"},
        {".config.json", {".config.json"}, ".config (1).json"},
        {"report (1).pdf", {"report (1).pdf"}, "report (1) (1).pdf"},
        {"trailing.", {"trailing."}, "trailing (1)."},
        {"Ärger – ß.txt", {"Ärger – ß.txt"}, "Ärger – ß (1).txt"},
    };
    for (const Case& c : cases) EXPECT_EQ(free_name(c.name, c.taken), c.saved) << c.name;
}

TEST(TransferNames, OnlyNamesThePhoneCanHoldPass) {
    for (const char* good : {"a", "movie.mkv", "with space & 'quotes'.txt", "$(reboot).txt", "ü"})
        EXPECT_TRUE(check_file_name(good)) << good;
    // The length is given for the name with a zero byte, as the string would otherwise end there.
    // With the check after the loop, the limit lies between 255, which passes, and 256.
    const std::string bad[] = {"",
                               ".",
                               "..",
                               "a/b",
                               "line\nbreak",
                               std::string("nul\0x", 5),
                               "tab\there",
                               std::string(256, 'x')};
    for (const std::string& name : bad) EXPECT_FALSE(check_file_name(name)) << name;
    EXPECT_TRUE(check_file_name(std::string(255, 'x')));
}

TEST(TransferNames, ApksAreKnownByTheirEndingInAnyCase) {
    for (const char* name : {"app.apk", "App.APK", "x.Apk"}) EXPECT_TRUE(is_apk(name)) << name;
    for (const char* name : {".apk", "apk", "app.apks", "app.apk.zip", "app_apk"})
        EXPECT_FALSE(is_apk(name)) << name;
}

// The phone's sh must read each quoted word back exactly: run it through this machine's sh.
TEST(TransferNames, AQuotedWordReadsBackUnchangedInAShell) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no sh to read the words back; the Linux build runs it";
#else
    const std::string words[] = {"plain",  "it's",       "'",
                                 "''",     "a b\tc",     "$(touch x) `y` $HOME",
                                 "\\n\\'", "\"double\"", "semi;colon|pipe&amp>gt<lt",
                                 "*?[a]"};
    for (const std::string& word : words) {
        // printf %s adds no newline, so the output must equal the word byte for byte.
        std::string command = "printf %s " + sh_quote(word);
        FILE* shell = ::popen(command.c_str(), "r");
        ASSERT_NE(shell, nullptr);
        std::string got;
        char buffer[256];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, shell)) > 0;)
            got.append(buffer, n);
        // pclose() also waits for the shell, and a quote left open would show as a non-zero
        // status.
        EXPECT_EQ(::pclose(shell), 0) << word;
        EXPECT_EQ(got, word);
    }
#endif
}

}  // namespace
}  // namespace talvio
