#include "lib/output_folders.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "temp_home.hpp"

namespace talvio {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::system_clock;
using testing::TempHome;

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

const std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13};

TEST(UserDirs, ParsesTheFileFormat) {
    fs::path home = "/home/ana";
    auto dirs = parse_user_dirs(
        "# written by xdg-user-dirs-update\n"
        "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n"
        "  XDG_VIDEOS_DIR=\"/media/films/My \\\"Videos\\\"\"\n"
        "XDG_DOWNLOAD_DIR=\"$HOME/\"\n"
        "XDG_MUSIC_DIR=$HOME/Music\n"
        "XDG_DESKTOP_DIR=\"relative/path\"\n"
        "XDG_TEMPLATES_DIR=\"$HOMEwork\"\n"
        "XDG_PUBLICSHARE_DIR=\"$HOME/unterminated\n",
        home);
    EXPECT_EQ(dirs.at("XDG_PICTURES_DIR"), home / "Bilder");
    EXPECT_EQ(dirs.at("XDG_VIDEOS_DIR"), fs::path("/media/films/My \"Videos\""));
    EXPECT_EQ(dirs.at("XDG_DOWNLOAD_DIR"), home);
    for (const char* skipped :
         {"XDG_MUSIC_DIR", "XDG_DESKTOP_DIR", "XDG_TEMPLATES_DIR", "XDG_PUBLICSHARE_DIR"})
        EXPECT_FALSE(dirs.contains(skipped)) << skipped;
}

TEST(OutputFolders, FollowTheUserDirsAndAreCreated) {
    TempHome home;
    write_text(home.path() / ".config/user-dirs.dirs",
               "XDG_PICTURES_DIR=\"$HOME/Bilder\"\nXDG_VIDEOS_DIR=\"$HOME/Filme\"\n");
    auto shots = screenshot_folder();
    auto movies = recording_folder();
    ASSERT_TRUE(shots) << shots.error();
    ASSERT_TRUE(movies) << movies.error();
    EXPECT_EQ(*shots, home.path() / "Bilder" / "Talvio");
    EXPECT_EQ(*movies, home.path() / "Filme" / "Talvio");
    EXPECT_TRUE(fs::is_directory(*shots));
    EXPECT_TRUE(fs::is_directory(*movies));
}

TEST(OutputFolders, UsualFoldersWithoutAUserDirsFile) {
    TempHome home;
    EXPECT_EQ(*screenshot_folder(), home.path() / "Pictures" / "Talvio");
    EXPECT_EQ(*recording_folder(), home.path() / "Videos" / "Talvio");
}

TEST(OutputFolders, XdgConfigHomeIsHonoured) {
    TempHome home;
    write_text(home.path() / "elsewhere/user-dirs.dirs", "XDG_PICTURES_DIR=\"$HOME/Fotos\"\n");
    ::setenv("XDG_CONFIG_HOME", (home.path() / "elsewhere").c_str(), 1);
    EXPECT_EQ(*screenshot_folder(), home.path() / "Fotos" / "Talvio");
}

TEST(OutputFolders, SwitchedOffMediaFolderFallsBackToDownloads) {
    TempHome home;
    write_text(home.path() / ".config/user-dirs.dirs",
               "XDG_PICTURES_DIR=\"$HOME/\"\nXDG_DOWNLOAD_DIR=\"$HOME/Ladungen\"\n");
    EXPECT_EQ(*screenshot_folder(), home.path() / "Ladungen" / "Talvio");
}

TEST(OutputFolders, NoHomeFailsWithTheFolderText) {
    TempHome home;
    ::unsetenv("HOME");
    auto shots = screenshot_folder();
    ASSERT_FALSE(shots);
    EXPECT_EQ(shots.error(), "Could not find your home folder: HOME is not set.");
}

TEST(OutputFolders, AFileNamedTalvioFailsWithTheSystemTextAndNoFallback) {
    TempHome home;
    write_text(home.path() / "Pictures/Talvio", "not a folder");
    auto shots = screenshot_folder();
    ASSERT_FALSE(shots);
    EXPECT_EQ(shots.error(), std::generic_category().message(ENOTDIR));
    EXPECT_FALSE(fs::exists(home.path() / "Downloads"));
    auto saved = save_screenshot(kPng, system_clock::now());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), shots.error());
}

TEST(Screenshots, NamedByTheClockInMilliseconds) {
    EXPECT_EQ(screenshot_name(system_clock::time_point(milliseconds(1734567890123))),
              "Screenshot-1734567890123.png");
    EXPECT_EQ(screenshot_name(system_clock::time_point(milliseconds(0))), "Screenshot-0.png");
    EXPECT_EQ(screenshot_name(system_clock::time_point(milliseconds(-5000))), "Screenshot-0.png");
}

TEST(Screenshots, SavedBytesExactlyAndTheFolderComesBack) {
    TempHome home;
    auto when = system_clock::time_point(milliseconds(1700000000000));
    auto first = save_screenshot(kPng, when);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, home.path() / "Pictures/Talvio/Screenshot-1700000000000.png");
    EXPECT_EQ(read_text(*first), std::string(reinterpret_cast<const char*>(kPng), sizeof kPng));

    // The same millisecond replaces the earlier file.
    const std::uint8_t other[] = {1, 2, 3};
    ASSERT_TRUE(save_screenshot(other, when));
    EXPECT_EQ(read_text(*first), "\x01\x02\x03");

    // A deleted folder is made again; an empty body makes an empty file.
    fs::remove_all(home.path() / "Pictures");
    auto empty = save_screenshot({}, when);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(fs::exists(*empty));
    EXPECT_EQ(fs::file_size(*empty), 0u);
}

TEST(Screenshots, UnwritableFolderGivesTheSystemText) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    TempHome home;
    fs::create_directories(home.path() / "Pictures/Talvio");
    fs::permissions(home.path() / "Pictures/Talvio", fs::perms::owner_read | fs::perms::owner_exec);
    auto saved = save_screenshot(kPng, system_clock::now());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), std::generic_category().message(EACCES));
}

TEST(Screenshots, WriteFailureOnAFullDeviceIsReported) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    auto written = write_file("/dev/full", kPng);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), std::generic_category().message(ENOSPC));
}

TEST(PathText, InvalidBytesAreReplaced) {
    EXPECT_EQ(path_text(fs::path("/tmp/caf\xC3\xA9/a\xFF.png")),
              "/tmp/caf\xC3\xA9/a\xEF\xBF\xBD.png");
}

}  // namespace
}  // namespace talvio
