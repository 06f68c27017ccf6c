#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/temp_dir.hpp"
#include "update/bundle_entry.hpp"
#include "update/bundle_install.hpp"

namespace talvio {
namespace {

namespace fs = std::filesystem;

struct Entry {
    std::string path;
    std::string contents;  // for files
    int mode = 0644;
    unsigned type = AE_IFREG;
    std::string link = {};  // for links
};

void write_archive(const fs::path& file, const std::vector<Entry>& entries) {
    archive* out = archive_write_new();
    archive_write_add_filter_gzip(out);
    archive_write_set_format_pax_restricted(out);
    ASSERT_EQ(archive_write_open_filename(out, file.c_str()), ARCHIVE_OK);
    for (const Entry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_filetype(entry, e.type);
        archive_entry_set_perm(entry, e.mode);
        if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
        if (e.type == AE_IFREG) archive_entry_set_size(entry, e.contents.size());
        archive_write_header(out, entry);
        if (e.type == AE_IFREG) archive_write_data(out, e.contents.data(), e.contents.size());
        archive_entry_free(entry);
    }
    archive_write_close(out);
    archive_write_free(out);
}

Entry program(std::string version) {
    return {"bin/talvio", "#!/bin/sh\necho \"Talvio " + version + "\"\n", 0755};
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// An open file, closed at the end of the scope.
struct OpenFile {
    int fd;
    explicit OpenFile(const fs::path& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
};

// Installs the archive as the updater does, from a descriptor, with 0.2.1 running.
std::expected<fs::path, std::string> install(const fs::path& archive, const fs::path& root,
                                             std::string_view version,
                                             std::string_view running = "0.2.1") {
    OpenFile file(archive);
    if (file.fd < 0) return std::unexpected("the test archive does not open");
    return install_bundle(file.fd, root, version, running);
}

// An installed 0.2.1 as the install script leaves it: versions/0.2.1 and current → it.
class BundleInstall : public ::testing::Test {
  protected:
    sim_testing::TempDir dir{"update"};
    fs::path root = dir.path() / "talvio";
    fs::path archive = dir.path() / "bundle.tar.gz";

    void SetUp() override {
        fs::create_directories(root / "versions/0.2.1/bin");
        std::ofstream(root / "versions/0.2.1/bin/talvio") << "old";
        fs::create_directory_symlink("versions/0.2.1", root / "current");
    }

    std::vector<std::string> version_folders() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root / "versions"))
            names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    void expect_untouched() const {
        EXPECT_EQ(fs::read_symlink(root / "current"), "versions/0.2.1");
        EXPECT_EQ(read_file(root / "current/bin/talvio"), "old");
        EXPECT_EQ(version_folders(), std::vector<std::string>{"0.2.1"});
    }
};

TEST_F(BundleInstall, RecognisesHowTheProgramWasInstalled) {
    auto bundle = install_place(fs::canonical(root / "current/bin/talvio"));
    EXPECT_EQ(bundle.kind, InstallPlace::Kind::Bundle);
    EXPECT_EQ(bundle.root, fs::canonical(root));
    EXPECT_EQ(install_place("/usr/bin/talvio").kind, InstallPlace::Kind::SystemPackage);
    EXPECT_EQ(install_place(dir.path() / "build/talvio").kind, InstallPlace::Kind::NotInstalled);
    // A versions folder without current is not ours.
    fs::create_directories(dir.path() / "other/versions/1.0.0/bin");
    EXPECT_EQ(install_place(dir.path() / "other/versions/1.0.0/bin/talvio").kind,
              InstallPlace::Kind::NotInstalled);
}

TEST_F(BundleInstall, UnpacksBesideAndSwitchesCurrent) {
    write_archive(archive, {{"bin", "", 0755, AE_IFDIR},
                            program("0.3.0"),
                            {"share/talvio/resources/server", "server bytes"},
                            {"share/icons/app.png", "png"},
                            {"share/icons/link.png", "", 0777, AE_IFLNK, "app.png"}});
    auto installed = install(archive, root, "0.3.0");
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*installed, root / "current/bin/talvio");
    EXPECT_EQ(fs::read_symlink(root / "current"), "versions/0.3.0");
    EXPECT_EQ(read_file(root / "current/share/talvio/resources/server"), "server bytes");
    EXPECT_EQ(read_file(root / "current/share/icons/link.png"), "png");
    EXPECT_NE(fs::status(*installed).permissions() & fs::perms::owner_exec, fs::perms::none);
    // The running version stays until the next update; nothing half-done is left.
    EXPECT_EQ(version_folders(), (std::vector<std::string>{"0.2.1", "0.3.0"}));
    for (const auto& entry : fs::directory_iterator(root))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();

    // The next update removes the one before.
    write_archive(archive, {program("0.4.0")});
    ASSERT_TRUE(install(archive, root, "0.4.0"));
    EXPECT_EQ(version_folders(), (std::vector<std::string>{"0.3.0", "0.4.0"}));
}

TEST_F(BundleInstall, RefusesBadBundlesAndLeavesTheInstalledVersionAsItWas) {
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        std::string error;
    };
    const Case cases[] = {
        {"no program", {{"share/readme", "hi"}}, "The update package holds no bin/talvio."},
        {"program that cannot start",
         {{"bin/talvio",
           "#!/bin/sh\necho 'libfoo.so: cannot open shared object file' >&2\nexit 127\n", 0755}},
         "The new version does not start: libfoo.so: cannot open shared object file"},
        {"path out of the folder",
         {program("0.3.0"), {"../../escaped", "x"}},
         "The update package holds a path out of its folder: ../../escaped"},
        {"absolute path",
         {{"/tmp/abs", "x"}, program("0.3.0")},
         "The update package holds an absolute path: /tmp/abs"},
        {"link out of the folder",
         {{"share/evil", "", 0777, AE_IFLNK, "../../../etc"}, program("0.3.0")},
         "The update package holds a link out of its folder: share/evil"},
        {"device file",
         {{"dev/null", "", 0666, AE_IFCHR}, program("0.3.0")},
         "The update package holds a special file: dev/null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_archive(archive, c.entries);
        auto installed = install(archive, root, "0.3.0");
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), c.error);
        expect_untouched();
        EXPECT_FALSE(fs::exists(dir.path() / "escaped"));
    }

    std::ofstream(archive) << "not an archive";
    auto garbage = install(archive, root, "0.3.0");
    ASSERT_FALSE(garbage);
    EXPECT_TRUE(garbage.error().starts_with("Could not unpack the update: ")) << garbage.error();
    expect_untouched();
}

TEST_F(BundleInstall, AVersionThatCannotNameAFolderIsRefused) {
    write_archive(archive, {program("0.3.0")});
    for (const char* version : {"", "../0.3.0", ".hidden", "a/b"}) {
        auto installed = install(archive, root, version);
        ASSERT_FALSE(installed) << version;
        EXPECT_EQ(installed.error(), fmt::format("\"{}\" cannot name a version folder.", version));
    }
    expect_untouched();
}

TEST_F(BundleInstall, ALeftoverCopyOfTheNewVersionIsReplaced) {
    fs::create_directories(root / "versions/0.3.0/bin");
    std::ofstream(root / "versions/0.3.0/bin/talvio") << "half";
    write_archive(archive, {program("0.3.0")});
    ASSERT_TRUE(install(archive, root, "0.3.0"));
    EXPECT_NE(read_file(root / "current/bin/talvio"), "half");
    EXPECT_EQ(version_folders(), (std::vector<std::string>{"0.2.1", "0.3.0"}));
}

// An older signed release offered as a newer one: its program tells its real version.
TEST_F(BundleInstall, TheProgramMustSayExactlyTheOfferedVersion) {
    for (const char* said : {"Talvio 0.2.1", "Talvio 0.3.0-rc.1", "Talvio 0.3.0 (patched)",
                             "Talvio 0.30.0", "Talvio 0.3.0\nTalvio 0.2.1"}) {
        SCOPED_TRACE(said);
        write_archive(
            archive, {{"bin/talvio", fmt::format("#!/bin/sh\nprintf '%s\\n' '{}'\n", said), 0755}});
        auto installed = install(archive, root, "0.3.0");
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(),
                  fmt::format("The update's program says \"{}\", not \"Talvio 0.3.0\".", said));
        expect_untouched();
    }
}

TEST_F(BundleInstall, OnlyAVersionNewerThanTheRunningOneIsInstalled) {
    for (const char* version : {"0.2.1", "0.2.0", "0.2.1-rc.1", "0.1.9", "not-a-version"}) {
        SCOPED_TRACE(version);
        write_archive(archive, {program(version)});
        auto installed = install(archive, root, version);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(),
                  fmt::format("Talvio {} is not newer than the running 0.2.1.", version));
        expect_untouched();
    }
    // Newer only by a pre-release of a later version is still newer.
    write_archive(archive, {program("0.2.2-beta.1")});
    auto installed = install(archive, root, "0.2.2-beta.1");
    ASSERT_TRUE(installed) << installed.error();
}

// The descriptor that was checked is the one unpacked, wherever the file's name leads meanwhile,
// and it is read from its start whatever was done with it before.
TEST_F(BundleInstall, UnpacksWhatTheDescriptorHoldsNotWhatTheNameLeadsTo) {
    write_archive(archive, {program("0.3.0"), {"share/which", "checked"}});
    OpenFile checked(archive);
    ASSERT_GE(checked.fd, 0);
    char skip[64];
    ASSERT_GT(::read(checked.fd, skip, sizeof skip), 0);

    const fs::path swapped = dir.path() / "swapped.tar.gz";
    write_archive(swapped, {program("0.3.0"), {"share/which", "swapped"}});
    fs::rename(swapped, archive);

    auto installed = install_bundle(checked.fd, root, "0.3.0", "0.2.1");
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read_file(root / "current/share/which"), "checked");
}

// Entries as the archive reader hands them over, judged without unpacking anything.
TEST(BundleEntries, OnlyRelativeNamesAndLinksThatStayInside) {
    struct Case {
        const char* name;
        EntryKind kind;
        const char* link;
        const char* error;  // empty: accepted
    };
    const Case cases[] = {
        {"bin/talvio", EntryKind::File, "", ""},
        {"./bin/talvio", EntryKind::File, "", ""},
        {"share/", EntryKind::Folder, "", ""},
        {".", EntryKind::Folder, "", ""},
        {"share/icons/link.png", EntryKind::SymbolicLink, "app.png", ""},
        {"share/icons/up.png", EntryKind::SymbolicLink, "../app.png", ""},
        {"share/a/b", EntryKind::SymbolicLink, "../../bin/talvio", ""},
        {"", EntryKind::File, "", "The update package holds an entry without a name."},
        {"/etc/passwd", EntryKind::File, "",
         "The update package holds an absolute path: /etc/passwd"},
        {"//server/x", EntryKind::Folder, "",
         "The update package holds an absolute path: //server/x"},
        {"..", EntryKind::Folder, "", "The update package holds a path out of its folder: .."},
        {"bin/../../x", EntryKind::File, "",
         "The update package holds a path out of its folder: bin/../../x"},
        {"bin/..", EntryKind::Folder, "",
         "The update package holds a path out of its folder: bin/.."},
        {"share/a", EntryKind::SymbolicLink, "../..",
         "The update package holds a link out of its folder: share/a"},
        {"link", EntryKind::SymbolicLink, "..",
         "The update package holds a link out of its folder: link"},
        {"share/a/b", EntryKind::SymbolicLink, "../../../x",
         "The update package holds a link out of its folder: share/a/b"},
        {"share/abs", EntryKind::SymbolicLink, "/usr/bin/talvio",
         "The update package holds a link out of its folder: share/abs"},
        {"share/empty", EntryKind::SymbolicLink, "",
         "The update package holds a link out of its folder: share/empty"},
        {"bin/hard", EntryKind::HardLink, "bin/talvio",
         "The update package holds a hard link: bin/hard"},
        {"dev/null", EntryKind::Special, "", "The update package holds a special file: dev/null"},
        // The texts go to the page as JSON, which takes only UTF-8.
        {"bin/\x9b", EntryKind::HardLink, "bin/talvio",
         "The update package holds a hard link: bin/\uFFFD"},
        {"\xff/../x", EntryKind::File, "",
         "The update package holds a path out of its folder: \uFFFD/../x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = check_bundle_entry(c.name, c.kind, c.link);
        if (*c.error) {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), c.error);
        } else {
            EXPECT_TRUE(checked) << checked.error();
        }
    }
}

}  // namespace
}  // namespace talvio
