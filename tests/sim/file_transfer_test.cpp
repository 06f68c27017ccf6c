// Files dropped on a phone, through the stand-in adb exactly as Talvio sends them: `features`,
// `cat >` into a part file, `ls -1a`, `mv`, `rm -f`, and `install -r`, with the phone's ways of
// failing. Each test has its own simulator folder.

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "processes.hpp"
#include "stand_in.hpp"
#include "temp_dir.hpp"

namespace talvio::sim_testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Args = std::vector<std::string>;
using std::chrono::seconds;

// Runs adb command lines against one simulated phone, P1, and checks the exit code, both output
// streams and the files left behind. Each test builds a Transfer, which starts a simulator from a
// scenario and maps phone paths to local ones, so tests can place and inspect phone files without
// going through adb. Tables cover features, shell answers, failed copies and installs; the single
// tests cover sequences such as copy, list, rename and remove, and copies that are still running.
// Expected texts are compared whole, so a change in the simulator's wording has to be made here as
// well.
const std::string kPart = "/sdcard/Download/.talvio-0123456789abcdef.part";
const std::string kDownload = "/sdcard/Download/";
const std::string kUnauthorized =
    "error: device unauthorized.\n"
    "This adb server's $ADB_VENDOR_KEYS is not set\n"
    "Try 'adb kill-server' if that seems wrong.\n"
    "Otherwise check for a confirmation dialog on your device.\n";

// A phone path as Talvio quotes it for the phone's sh.
std::string quoted(const std::string& path) {
    // Nothing can be escaped inside single quotes, so a quote in the name closes the string, adds
    // an escaped quote and opens it again: it's.txt becomes 'it'\''s.txt'.
    std::string text = "'";
    for (char c : path) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

// The standard fixes the output of mt19937 for a given seed, so the content is the same in each
// run and a failure can be repeated. All byte values can occur, including zero and line ends, so a
// copy that treats its input as text would be noticed.
std::string bytes(size_t size, unsigned seed = 1) {
    std::mt19937 random(seed);
    std::string text(size, '\0');
    for (auto& c : text) c = static_cast<char>(random() & 0xFF);
    return text;
}

// A missing file counts as 0 instead of throwing, which lets the polling loops ask before cat has
// created the part file. The result therefore cannot tell a missing file from an empty one.
std::uintmax_t size_of(const fs::path& path) {
    std::error_code error;
    auto size = fs::file_size(path, error);
    return error ? 0 : size;
}

// A real zip, as an APK is one.
void write_zip(const fs::path& path,
               const std::vector<std::pair<std::string, std::string>>& files) {
    // libarchive adds data to the entry whose header was written last, so each round sets the
    // name, type and size first, then writes the header and then the content.
    archive* zip = archive_write_new();
    archive_write_set_format_zip(zip);
    if (archive_write_open_filename(zip, path.c_str()) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(zip));
    for (const auto& [name, content] : files) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, name.c_str());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
        if (archive_write_header(zip, entry) != ARCHIVE_OK ||
            archive_write_data(zip, content.data(), content.size()) < 0)
            throw std::runtime_error(archive_error_string(zip));
        archive_entry_free(entry);
    }
    // Closing writes the central directory, the index at the end of a zip through which readers
    // find its entries.
    archive_write_close(zip);
    archive_write_free(zip);
}

// The final line end adds no empty entry: "a\nb\n" gives two lines and an empty text gives none.
// Blank lines in between are kept.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> list;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) list.push_back(line);
    return list;
}

// Owns the simulator for one test and addresses the phone by its USB serial. Tests that need the
// Wi-Fi transport, or a command other than shell, go through sim().
class Transfer {
  public:
    explicit Transfer(const json& phone = json::object(), const json& top = json::object())
        : sim_(scenario(phone, top)) {}

    // Static because it runs while sim_ is still being constructed. The test's phone settings are
    // laid over the defaults, so {"shellV2": false} still has the serial and the reachable
    // address.
    static json scenario(const json& phone, const json& top) {
        json p1 = {{"serial", "P1"}, {"reachable", {"10.0.0.5:5555"}}};
        // A table row that writes {} for its phone yields a JSON null, not an object, and update
        // would throw on it. Such a row gets the plain default phone.
        if (phone.is_object()) p1.update(phone);
        json all = top;
        // Set after top is copied, so a "phones" key in top would be replaced.
        all["phones"] = {p1};
        return all;
    }

    StandIn& sim() { return sim_; }
    // relative_path drops the leading slash, since joining an absolute path would discard the
    // folder in front of it. "/sdcard/a.txt" becomes sdcard/a.txt below phone-P1.
    fs::path phone(const std::string& path) const {
        return sim_.sim_dir() / "phone-P1" / fs::path(path).relative_path();
    }
    // The line is passed as a single argument and no local shell sees it, so any quoting in it is
    // meant for the phone's sh alone.
    ChildResult shell(const std::string& line, const ChildInput& input = {}) const {
        return sim_.run({"-s", "P1", "shell", line}, {}, input);
    }
    // Puts the content in the scratch folder as a local file, which a copy then takes as its
    // standard input.
    fs::path local(const std::string& name, const std::string& content) const {
        auto path = sim_.scratch() / name;
        write_file(path, content);
        return path;
    }

  private:
    StandIn sim_;
};

// --- Features ------------------------------------------------------------------------------

struct FeaturesCase {
    std::string name;
    json phone;
    int exit_code;
    // Whether "shell_v2" must be among the printed names; false also covers the rows where the
    // command fails.
    bool shell_v2;
    std::string err;
};

class Features : public ::testing::TestWithParam<FeaturesCase> {};

TEST_P(Features, TellWhetherThePhoneSpeaksTheShellProtocol) {
    const auto& c = GetParam();
    Transfer t(c.phone);
    auto result = t.sim().run({"-s", "P1", "features"});
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.err, c.err);
    auto names = lines(result.out);
    // Counting instead of searching makes a name that is listed twice fail as well.
    EXPECT_EQ(std::count(names.begin(), names.end(), "shell_v2"), c.shell_v2 ? 1 : 0) << result.out;
    // One bare name is expected on each line, so a heading, a space or a carriage return would
    // fail here. With no output there is nothing to check.
    for (const auto& name : names) EXPECT_TRUE(std::regex_match(name, std::regex("[a-z0-9_]+")));
    if (c.shell_v2) {
        // Streamed installs need cmd; adb 29 knows both.
        EXPECT_NE(std::find(names.begin(), names.end(), "cmd"), names.end()) << result.out;
    }
}

// A phone in recovery still answers like a ready one, and an old phone succeeds but leaves the
// name out. Unauthorized and offline phones exit with 1 and explain themselves on stderr.
INSTANTIATE_TEST_SUITE_P(
    StandIn, Features,
    ::testing::Values(
        FeaturesCase{"Recent", json::object(), 0, true, ""},
        FeaturesCase{"Recovery", {{"state", "recovery"}}, 0, true, ""},
        FeaturesCase{"Old", {{"shellV2", false}}, 0, false, ""},
        FeaturesCase{"Unauthorized", {{"state", "unauthorized"}}, 1, false, kUnauthorized},
        FeaturesCase{"Offline", {{"state", "offline"}}, 1, false, "error: device offline\n"}),
    [](const auto& info) { return info.param.name; });

// --- Copying to Download -------------------------------------------------------------------

TEST(Copy, LandsByteForByteAndIsNamedAsTalvioAsks) {
    Transfer t;
    // Download is there on a phone that had nothing copied to it yet.
    auto empty = t.shell("ls -1a " + quoted(kDownload));
    EXPECT_EQ(empty.exit_code, 0);
    EXPECT_EQ(empty.out, ".\n..\n");

    // 3 MiB and 17 bytes are 3145745 bytes, far more than a pipe holds by default and no multiple
    // of a usual buffer size, so the copy needs many reads and ends on a short one.
    const std::string content = bytes(3 * 1024 * 1024 + 17);
    auto local = t.local("payload.bin", content);
    auto copied = t.shell("cat > " + quoted(kPart), {.file = local});
    EXPECT_EQ(copied.exit_code, 0);
    EXPECT_EQ(copied.out, "");
    EXPECT_EQ(copied.err, "");
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
    EXPECT_TRUE(read_file(t.phone(kPart)) == content);

    // Takes the name the copy would have had, and its apostrophe puts the quoting to the test in
    // the commands that follow.
    write_file(t.phone("/sdcard/Download/it's.txt"), "old");
    auto listed = t.shell("ls -1a " + quoted(kDownload));
    EXPECT_EQ(listed.exit_code, 0);
    EXPECT_EQ(lines(listed.out),
              (std::vector<std::string>{".", "..", ".talvio-0123456789abcdef.part", "it's.txt"}));

    const std::string final_name = "/sdcard/Download/it's (1).txt";
    auto moved = t.shell(fmt::format("mv {} {}", quoted(kPart), quoted(final_name)));
    EXPECT_EQ(moved.exit_code, 0);
    EXPECT_EQ(moved.out + moved.err, "");
    EXPECT_FALSE(fs::exists(t.phone(kPart)));
    EXPECT_TRUE(read_file(t.phone(final_name)) == content);
    EXPECT_EQ(read_file(t.phone("/sdcard/Download/it's.txt")), "old");
    // Names come in byte order: a space (0x20) sorts before a full stop (0x2E), so "it's (1).txt"
    // precedes "it's.txt".
    EXPECT_EQ(lines(t.shell("ls -1a " + quoted(kDownload)).out),
              (std::vector<std::string>{".", "..", "it's (1).txt", "it's.txt"}));

    // Removing a part that is already gone is not an error.
    auto removed = t.shell("rm -f " + quoted(kPart));
    EXPECT_EQ(removed.exit_code, 0);
    EXPECT_EQ(removed.out + removed.err, "");
    ASSERT_EQ(t.shell("rm -f " + quoted(final_name)).exit_code, 0);
    EXPECT_FALSE(fs::exists(t.phone(final_name)));

    // Over Wi-Fi it is the same phone.
    ASSERT_EQ(t.sim().run({"connect", "10.0.0.5:5555"}).out, "connected to 10.0.0.5:5555\n");
    EXPECT_EQ(t.sim().run({"-s", "10.0.0.5:5555", "shell", "ls -1a " + quoted(kDownload)}).out,
              ".\n..\nit's.txt\n");
}

TEST(Copy, StaysInsideThePhonesFolder) {
    Transfer t;
    auto local = t.local("payload.bin", "abc");
    // Steps above the phone's root stay at the root, as they do at / on a real system, so the four
    // here end at /escaped.bin inside the phone's folder.
    ASSERT_EQ(t.shell("cat > '../../../../escaped.bin'", {.file = local}).exit_code, 0);
    EXPECT_EQ(read_file(t.phone("/escaped.bin")), "abc");
    EXPECT_FALSE(fs::exists(t.sim().sim_dir().parent_path() / "escaped.bin"));
    // The same rule has to hold for the target of mv, which resolves its paths in a command of its
    // own.
    EXPECT_EQ(t.shell("mv /escaped.bin ../../../../../moved.bin").exit_code, 0);
    EXPECT_EQ(read_file(t.phone("/moved.bin")), "abc");
    EXPECT_FALSE(fs::exists(t.sim().sim_dir().parent_path() / "moved.bin"));
}

struct ShellCase {
    std::string name;
    json phone;
    std::string line;
    int exit_code;
    std::string out;
    std::string err;
};

class ShellAnswers : public ::testing::TestWithParam<ShellCase> {};

TEST_P(ShellAnswers, AreThePhonesOwn) {
    const auto& c = GetParam();
    Transfer t(c.phone);
    // Placed directly in the phone's folder, so it is there even for the rows whose phone refuses
    // adb. The rows about missing files use b.txt instead.
    write_file(t.phone("/sdcard/Download/a.txt"), "a");
    auto result = t.shell(c.line);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
}

const json kOld = {{"shellV2", false}};

// An unknown command gives 127, while a known command that fails gives 1. The force flag of rm
// silences a missing file but not a folder, which is still refused. Plain ls leaves out the "."
// and ".." entries that ls -1a prints. The transport errors come from adb itself, so the command
// in those rows never matters.
INSTANTIATE_TEST_SUITE_P(
    StandIn, ShellAnswers,
    ::testing::Values(
        ShellCase{"ListMissing",
                  {},
                  "ls -1a '/sdcard/Nope/'",
                  1,
                  "",
                  "ls: /sdcard/Nope/: No such file or directory\n"},
        ShellCase{
            "ListFile", {}, "ls -1a '/sdcard/Download/a.txt'", 0, "/sdcard/Download/a.txt\n", ""},
        ShellCase{"ListWithoutHidden", {}, "ls '/sdcard'", 0, "Download\n", ""},
        ShellCase{"MoveMissing",
                  {},
                  "mv '/sdcard/Download/b.txt' '/sdcard/Download/c.txt'",
                  1,
                  "",
                  "mv: bad '/sdcard/Download/b.txt': No such file or directory\n"},
        ShellCase{"RemoveMissingWithoutForce",
                  {},
                  "rm '/sdcard/Download/b.txt'",
                  1,
                  "",
                  "rm: /sdcard/Download/b.txt: No such file or directory\n"},
        ShellCase{"RemoveFolder",
                  {},
                  "rm -f '/sdcard/Download'",
                  1,
                  "",
                  "rm: /sdcard/Download: Is a directory\n"},
        ShellCase{"CatIntoMissingFolder",
                  {},
                  "cat > '/sdcard/Nope/x.part'",
                  1,
                  "",
                  "/system/bin/sh: can't create /sdcard/Nope/x.part: No such file or directory\n"},
        ShellCase{"UnclosedQuote",
                  {},
                  "cat > '/sdcard/Download/x",
                  1,
                  "",
                  "/system/bin/sh: syntax error: no closing quote\n"},
        ShellCase{"UnknownCommand",
                  {},
                  "frobnicate '/sdcard'",
                  127,
                  "",
                  "/system/bin/sh: frobnicate: inaccessible or not found\n"},
        // Without the shell protocol errors come on stdout and adb exits 0.
        ShellCase{"OldListMissing", kOld, "ls -1a '/sdcard/Nope/'", 0,
                  "ls: /sdcard/Nope/: No such file or directory\n", ""},
        ShellCase{"OldUnknownCommand", kOld, "frobnicate", 0,
                  "/system/bin/sh: frobnicate: inaccessible or not found\n", ""},
        ShellCase{"Unauthorized",
                  {{"state", "unauthorized"}},
                  "ls -1a '/sdcard/Download/'",
                  1,
                  "",
                  kUnauthorized},
        ShellCase{"Offline",
                  {{"state", "offline"}},
                  "cat > '/sdcard/Download/x'",
                  1,
                  "",
                  "error: device offline\n"}),
    [](const auto& info) { return info.param.name; });

TEST(Shell, RedirectsOutputAndMovesIntoFolders) {
    Transfer t;
    write_file(t.phone("/sdcard/Download/a.txt"), "a");
    // The listing goes into a file on the phone and not to adb's output. It holds just a.txt,
    // because list.txt is written one folder higher.
    ASSERT_EQ(t.shell("ls /sdcard/Download > /sdcard/list.txt").exit_code, 0);
    EXPECT_EQ(read_file(t.phone("/sdcard/list.txt")), "a.txt\n");
    // The target is an existing folder, so the file moves into it and keeps its name.
    ASSERT_EQ(t.shell("mv '/sdcard/Download/a.txt' /sdcard").exit_code, 0);
    EXPECT_EQ(read_file(t.phone("/sdcard/a.txt")), "a");
}

// --- The phone's ways of failing a copy -----------------------------------------------------

struct CopyFailure {
    std::string name;
    json phone;
    size_t size;         // bytes copied in
    size_t already = 0;  // bytes below /sdcard before the copy
    int exit_code;
    std::string err;
    size_t kept;  // bytes in the part file afterwards
    // The phone went away during the copy, which changes what the device list and later commands
    // must answer.
    bool dropped = false;
};

class CopyFailures : public ::testing::TestWithParam<CopyFailure> {};

TEST_P(CopyFailures, LeaveWhatThePhoneWrote) {
    const auto& c = GetParam();
    Transfer t(c.phone);
    // Connected before the copy so that a disconnect can be observed on both transports of the
    // same phone.
    ASSERT_EQ(t.sim().run({"connect", "10.0.0.5:5555"}).exit_code, 0);
    // Lies outside Download on purpose: the free space is counted for /sdcard as a whole.
    if (c.already) write_file(t.phone("/sdcard/Music/song.mp3"), std::string(c.already, 'm'));
    const std::string content = bytes(c.size, 7);
    auto local = t.local("payload.bin", content);

    auto result = t.shell("cat > " + quoted(kPart), {.file = local});
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    // What is kept must be the beginning of the content, not merely the right number of bytes.
    EXPECT_TRUE(read_file(t.phone(kPart)) == content.substr(0, c.kept))
        << size_of(t.phone(kPart)) << " bytes kept";

    auto listing = t.sim().run({"devices"});
    auto after = t.shell("rm -f " + quoted(kPart));
    if (c.dropped) {
        // The USB transport is gone; the Wi-Fi one stays, offline.
        EXPECT_EQ(listing.out, "List of devices attached\n10.0.0.5:5555\toffline\n\n");
        EXPECT_EQ(after.exit_code, 1);
        EXPECT_EQ(after.err, "error: device 'P1' not found\n");
        EXPECT_EQ(t.sim().run({"-s", "10.0.0.5:5555", "features"}).err, "error: device offline\n");
        // With kept at 0 the comparison above is between empty texts, so this is what shows that
        // the part file was created and outlives the disconnect.
        EXPECT_TRUE(fs::exists(t.phone(kPart)));
    } else {
        EXPECT_EQ(listing.out, "List of devices attached\nP1\tdevice\n10.0.0.5:5555\tdevice\n\n");
        EXPECT_EQ(after.exit_code, 0);
        EXPECT_FALSE(fs::exists(t.phone(kPart)));
    }
}

const std::string kFull = "cat: write: No space left on device\n";

// freeBytes is the room for everything below /sdcard: with 100000 and a song of 60000, the copy
// keeps 40000 of its 300000 bytes. When both limits are set the lower one is met first, so at
// 100000 the storage is full before the disconnect at 200000, and the phone stays listed. A
// disconnect ends with exit code 0 and no error text, so the exit code alone does not tell a cut
// copy from a complete one.
INSTANTIATE_TEST_SUITE_P(
    StandIn, CopyFailures,
    ::testing::Values(
        CopyFailure{"StorageFull", {{"freeBytes", 100000}}, 300000, 0, 1, kFull, 100000},
        CopyFailure{
            "StorageTakenByOtherFiles", {{"freeBytes", 100000}}, 300000, 60000, 1, kFull, 40000},
        CopyFailure{"StorageAlreadyFull", {{"freeBytes", 100}}, 5000, 100, 1, kFull, 0},
        CopyFailure{"StorageJustEnough", {{"freeBytes", 300000}}, 300000, 0, 0, "", 300000},
        CopyFailure{
            "Disconnect", {{"disconnectAfterBytes", 200000}}, 300000, 0, 0, "", 200000, true},
        CopyFailure{"DisconnectAtOnce", {{"disconnectAfterBytes", 0}}, 300000, 0, 0, "", 0, true},
        CopyFailure{"DisconnectSlowly",
                    {{"disconnectAfterBytes", 50000}, {"copyBytesPerSecond", 400000}},
                    300000,
                    0,
                    0,
                    "",
                    50000,
                    true},
        CopyFailure{
            "DisconnectNeverReached", {{"disconnectAfterBytes", 400000}}, 300000, 0, 0, "", 300000},
        CopyFailure{"FullBeforeDisconnect",
                    {{"disconnectAfterBytes", 200000}, {"freeBytes", 100000}},
                    300000,
                    0,
                    1,
                    kFull,
                    100000}),
    [](const auto& info) { return info.param.name; });

TEST(Copy, OnAPhoneWithoutTheShellProtocolNeverEnds) {
    Transfer t(kOld);
    const std::string content = bytes(200000, 3);
    auto local = t.local("payload.bin", content);
    // Spawned and not run, because the checks must happen while adb is still waiting.
    Child copy =
        t.sim().spawn({"-s", "P1", "shell", "cat > " + quoted(kPart)}, {}, {.file = local});
    // The size is polled first and the content compared once, after all bytes have arrived. The
    // minute is just an upper limit for slow machines.
    ASSERT_TRUE(wait_until([&] { return size_of(t.phone(kPart)) == content.size(); }, seconds(60)));
    EXPECT_TRUE(read_file(t.phone(kPart)) == content);
    // adb cannot tell that phone that the input ended, so cat waits on: still running, and
    // ended here.
    auto result = copy.wait(seconds(3));
    // -1 means that wait had to kill the child at its deadline. A passing run therefore takes the
    // full three seconds, and an adb that ended by itself with a normal exit code would fail here.
    EXPECT_EQ(result.exit_code, -1);
}

TEST(Copy, AtThePhonesPaceCanBeWatchedAndCancelled) {
    // At 64 KiB a second the 1 MiB below would take about 16 seconds, which leaves time to see the
    // file grow and to cancel well before the end.
    Transfer t(json{{"copyBytesPerSecond", 64 * 1024}});
    const std::string content = bytes(1024 * 1024, 5);
    Child copy = t.sim().spawn({"-s", "P1", "shell", "cat > " + quoted(kPart)}, {},
                               {.file = {}, .pipe = true});
    // Writes on its own thread because a full pipe blocks the writer at the phone's pace, while
    // this thread has to poll the file and kill the child.
    std::thread writer([&] {
        for (size_t at = 0; at < content.size(); at += 16 * 1024) {
            // write_input returns false once the child no longer reads, which is how the kill
            // below ends this loop early. substr shortens the last piece by itself if the content
            // does not divide evenly.
            if (!copy.write_input(std::string_view(content).substr(at, 16 * 1024))) return;
        }
    });
    std::uintmax_t first = 0, later = 0;
    // The assignment inside the condition keeps the very size that ended the wait, so the next
    // line looks for growth beyond that value and not beyond a newer reading.
    EXPECT_TRUE(wait_until([&] { return (first = size_of(t.phone(kPart))) > 0; }, seconds(60)));
    EXPECT_TRUE(wait_until([&] { return (later = size_of(t.phone(kPart))) > first; }, seconds(60)));
    // Shows that both sizes were seen in the middle of the copy and not after it had finished.
    EXPECT_LT(later, content.size());

    // Cancelling ends adb; the part stays until removed.
    copy.kill();
    EXPECT_EQ(copy.wait().exit_code, -1);
    // Joined after the kill, since the writer would otherwise go on until the whole content was
    // sent. It must be joined before the test ends, because destroying a running std::thread
    // terminates the program.
    writer.join();
    auto kept = read_file(t.phone(kPart));
    EXPECT_LT(kept.size(), content.size());
    // However far the copy got, the part holds an unbroken beginning of the content. The exact
    // length depends on timing and is not checked.
    EXPECT_TRUE(kept == content.substr(0, kept.size()));
    EXPECT_EQ(t.shell("rm -f " + quoted(kPart)).exit_code, 0);
    EXPECT_EQ(t.shell("ls -1a " + quoted(kDownload)).out, ".\n..\n");
}

// --- Installing ----------------------------------------------------------------------------

enum class Apk { real, upper_case_name, zip_without_manifest, text, missing, not_apk_name };

struct InstallCase {
    std::string name;
    json phone;
    Apk apk;
    int exit_code;
    std::string out;  // {file} is the local path; timings and the session number are masked
    std::string err;
    // Whether the phone must have recorded the install; it is separate from exit_code because an
    // old phone can refuse a file while adb exits with 0.
    bool installed;
};

class Installs : public ::testing::TestWithParam<InstallCase> {};

// The parts that change from run to run.
std::string masked(const std::string& text) {
    // Just the varying numbers are replaced. The byte count of a push is captured and put back, so
    // "1.5 MB/s (3200 bytes in 0.002s)" becomes "R MB/s (3200 bytes in Ts)" and the size is still
    // compared.
    std::string out = std::regex_replace(text, std::regex(R"(vmdl\d+\.tmp)"), "vmdlN.tmp");
    return std::regex_replace(out, std::regex(R"(\d+\.\d MB/s \((\d+) bytes in \d+\.\d{3}s\))"),
                              "R MB/s ($1 bytes in Ts)");
}

TEST_P(Installs, AnswerLikeAdb29AndThePhone) {
    const auto& c = GetParam();
    Transfer t(c.phone);
    const std::string manifest = bytes(3000, 9);
    fs::path file = t.sim().scratch() / "app.apk";
    // The default name is app.apk, and the cases that are about the name or about a missing file
    // replace it. The path must be final before the install and before fill puts it into the
    // expected texts.
    switch (c.apk) {
        case Apk::real:
            write_zip(file, {{"AndroidManifest.xml", manifest}, {"classes.dex", "dex\n035"}});
            break;
        case Apk::upper_case_name:
            file = t.sim().scratch() / "APP.APK";
            // The manifest is the second entry here, so it has to be found wherever it stands in
            // the zip.
            write_zip(file, {{"META-INF/MANIFEST.MF", "x"}, {"AndroidManifest.xml", manifest}});
            break;
        case Apk::zip_without_manifest:
            // One entry has the manifest's name inside a longer path, so a search for part of a
            // name would wrongly accept this file.
            write_zip(file, {{"classes.dex", "dex\n035"}, {"res/AndroidManifest.xml.txt", "x"}});
            break;
        case Apk::text:
            // Contains the manifest's name as plain text, so looking for those bytes without
            // reading the zip would wrongly accept it.
            write_file(file, "AndroidManifest.xml is not in here as a zip entry\n");
            break;
        case Apk::missing:
            // Nothing is written, so the path leads nowhere.
            file = t.sim().scratch() / "gone.apk";
            break;
        case Apk::not_apk_name:
            file = t.sim().scratch() / "app.zip";
            // The content would pass as an APK, which leaves the file name as the sole reason for
            // a refusal.
            write_zip(file, {{"AndroidManifest.xml", manifest}});
            break;
    }
    auto result = t.sim().run({"-s", "P1", "install", "-r", file.string()});
    // Expected texts are format templates, completed once the file exists. A literal brace in one
    // would have to be doubled. A missing file gets size 0, because file_size would throw for it.
    auto fill = [&](const std::string& text) {
        return fmt::format(fmt::runtime(text), fmt::arg("file", file.string()),
                           fmt::arg("size", fs::exists(file) ? fs::file_size(file) : 0));
    };
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(masked(result.out), fill(c.out));
    EXPECT_EQ(masked(result.err), fill(c.err));

    auto log = t.sim().sim_dir() / "phone-P1" / "installed.jsonl";
    if (c.installed) {
        // The record holds the file name without its folder. JSON objects sort their keys here, so
        // dump puts file before size, and the comparison is against that exact line.
        json entry{{"file", file.filename().string()}, {"size", fs::file_size(file)}};
        EXPECT_EQ(lines(read_file(log)), std::vector<std::string>{entry.dump()});
    } else {
        // A refused install must leave no log at all, not even an empty one.
        EXPECT_FALSE(fs::exists(log)) << read_file(log);
    }
}

const std::string kNotApk =
    "adb: failed to install {file}: Failure [INSTALL_PARSE_FAILED_NOT_APK: Failed to parse "
    "/data/app/vmdlN.tmp/base.apk: Failed to load asset path /data/app/vmdlN.tmp/base.apk]\n";
const std::string kStreamed = "Performing Streamed Install\n";
const std::string kPushed =
    "Performing Push Install\n{file}: 1 file pushed, 0 skipped. R MB/s ({size} bytes in Ts)\n"
    "\tpkg: /data/local/tmp/{name}\n";

// Fills in the name now and puts {file} and {size} back as themselves, because the path and size
// are not known until the test runs and fill completes them. The name needs its own argument since
// pm sees the file under /data/local/tmp and not under its local path.
std::string pushed(const std::string& name, const std::string& verdict) {
    return fmt::format(fmt::runtime(kPushed), fmt::arg("file", "{file}"),
                       fmt::arg("size", "{size}"), fmt::arg("name", name)) +
           verdict;
}

// The order of checks shows in the rows that have two faults: a file that is no APK is reported as
// such even when installFails is set. On old phones the verdict is on stdout and adb exits with 0
// even for a Failure. A missing file gives 1 when streamed but 255 when pushed. An offline phone
// with a wrong file name puts both errors on stderr, the phone's state first.
INSTANTIATE_TEST_SUITE_P(
    StandIn, Installs,
    ::testing::Values(
        InstallCase{"Apk", {}, Apk::real, 0, kStreamed + "Success\n", "", true},
        InstallCase{
            "UpperCaseName", {}, Apk::upper_case_name, 0, kStreamed + "Success\n", "", true},
        InstallCase{"Slow", {{"installMs", 300}}, Apk::real, 0, kStreamed + "Success\n", "", true},
        InstallCase{
            "ZipWithoutManifest", {}, Apk::zip_without_manifest, 1, kStreamed, kNotApk, false},
        InstallCase{"NotAZip", {}, Apk::text, 1, kStreamed, kNotApk, false},
        InstallCase{"Missing",
                    {},
                    Apk::missing,
                    1,
                    kStreamed,
                    "adb: failed to stat {file}: No such file or directory\n",
                    false},
        InstallCase{"NameNotApk",
                    {},
                    Apk::not_apk_name,
                    1,
                    kStreamed,
                    "adb: filename doesn't end .apk or .apex: {file}\n",
                    false},
        InstallCase{"Refused",
                    {{"installFails", "INSTALL_FAILED_VERSION_DOWNGRADE: Downgrade detected"}},
                    Apk::real,
                    1,
                    kStreamed,
                    "adb: failed to install {file}: Failure [INSTALL_FAILED_VERSION_DOWNGRADE: "
                    "Downgrade detected]\n",
                    false},
        InstallCase{"RefusedNotApkFirst",
                    {{"installFails", "INSTALL_FAILED_OLDER_SDK: x"}},
                    Apk::text,
                    1,
                    kStreamed,
                    kNotApk,
                    false},
        InstallCase{"Sideload",
                    {{"state", "sideload"}},
                    Apk::real,
                    1,
                    kStreamed,
                    "adb: connect error for write: closed\n",
                    false},
        // Older phones: pushed, then pm, whose verdict adb 29 passes on with exit 0.
        InstallCase{"OldApk", kOld, Apk::real, 0, pushed("app.apk", "Success\n"), "", true},
        InstallCase{"OldNotAZip", kOld, Apk::text, 0,
                    pushed("app.apk", "Failure [INSTALL_PARSE_FAILED_NOT_APK]\n"), "", false},
        InstallCase{"OldMissing", kOld, Apk::missing, 255,
                    "Performing Push Install\n"
                    "adb: error: cannot stat '{file}': No such file or directory\n",
                    "", false},
        InstallCase{"OldNameNotApk", kOld, Apk::not_apk_name, 1, "Performing Push Install\n",
                    "adb: need APK file on command line\n", false},
        // Without the phone's features adb falls back to a push install, which fails too.
        InstallCase{"Unauthorized",
                    {{"state", "unauthorized"}},
                    Apk::real,
                    255,
                    "Performing Push Install\nadb: error: failed to get feature set: device "
                    "unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set\nTry 'adb "
                    "kill-server' if that seems wrong.\nOtherwise check for a confirmation "
                    "dialog on your device.\n",
                    kUnauthorized,
                    false},
        InstallCase{"Offline",
                    {{"state", "offline"}},
                    Apk::real,
                    255,
                    "Performing Push Install\nadb: error: failed to get feature set: device "
                    "offline\n",
                    "error: device offline\n",
                    false},
        InstallCase{"OfflineNameNotApk",
                    {{"state", "offline"}},
                    Apk::not_apk_name,
                    1,
                    "Performing Push Install\n",
                    "error: device offline\nadb: need APK file on command line\n",
                    false}),
    [](const auto& info) { return info.param.name; });

TEST(Install, RecordsEachInstallOnItsPhone) {
    Transfer t;
    auto first = t.sim().scratch() / "one.apk";
    auto second = t.sim().scratch() / "two.apk";
    write_zip(first, {{"AndroidManifest.xml", "1"}});
    write_zip(second, {{"AndroidManifest.xml", bytes(5000)}, {"classes.dex", "dex"}});
    // The first file is installed twice, which must give a second record and not replace the
    // earlier one.
    for (const auto& file : {first, second, first})
        ASSERT_EQ(t.sim().run({"-s", "P1", "install", "-r", file.string()}).exit_code, 0);
    std::vector<std::string> expected;
    // Goes through the same sequence again, so the three expected lines are in install order:
    // one.apk, two.apk, one.apk.
    for (const auto& file : {first, second, first})
        expected.push_back(
            json{{"file", file.filename().string()}, {"size", fs::file_size(file)}}.dump());
    EXPECT_EQ(lines(read_file(t.sim().sim_dir() / "phone-P1" / "installed.jsonl")), expected);
}

}  // namespace
}  // namespace talvio::sim_testing
