/*
 * Checks how adb is searched for, without touching the machine's real environment or disk. The Env
 * fake feeds adb_candidates from maps, and the tests compare the resulting paths in order.
 * Splitting of search paths is tested on its own for both platforms' rules, and the last test
 * covers AdbLocator, which runs a search and keeps its outcome, even when nothing was found.
 */
#include "lib/adb_locator.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

namespace talvio {
namespace {

namespace fs = std::filesystem;

// A fake environment. Variables sit in two maps because LocatorInputs has two lookups, and a name
// put in the wrong one is not found by the other.
struct Env {
    std::map<std::string, std::string> text, raw;
    std::map<fs::path, std::vector<fs::path>> folders;
    bool windows = false;

    // The lambdas hold a pointer to this Env, so it must outlive the returned inputs. A temporary
    // Env is fine only within one full expression.
    LocatorInputs inputs() const {
        return {[this](const char* n) -> std::optional<std::string> {
                    auto f = text.find(n);
                    return f == text.end() ? std::nullopt : std::optional(f->second);
                },
                [this](const char* n) -> std::optional<std::string> {
                    auto f = raw.find(n);
                    return f == raw.end() ? std::nullopt : std::optional(f->second);
                },
                [this](const fs::path& p) {
                    auto f = folders.find(p);
                    return f == folders.end() ? std::vector<fs::path>{} : f->second;
                },
                windows};
    }
};

std::vector<std::string> strings(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.generic_string());
    return out;
}

// In the form the candidates are compared in, where Windows writes its separators as "/".
const std::vector<std::string> kFixed =
    strings({"C:\\ProgramData\\chocolatey\\bin\\adb.exe", "C:\\platform-tools\\adb.exe",
             "/opt/homebrew/bin/adb", "/usr/local/bin/adb", "/usr/bin/adb"});

// Pins the whole order: ADB, the PATH folders, the SDK variables, places under the home folder,
// the WinGet folders, then the fixed places. USERPROFILE adds nothing while HOME is set.
// Duplicates stay: /usr/bin/adb comes once from PATH and again from kFixed.
TEST(AdbLocator, CandidatesInSearchOrder) {
    Env env;
    env.text = {{"ADB", "/opt/adb"}, {"ANDROID_HOME", "/sdk"}, {"ANDROID_SDK_ROOT", "/root-sdk"}};
    env.raw = {{"PATH", "/usr/bin:/bin"},
               {"HOME", "/home/ana"},
               {"USERPROFILE", "/ignored"},
               {"LOCALAPPDATA", "/lad"}};
    // Only two of these four folders may yield candidates. The lower-case one is left out, so the
    // name match is case-sensitive, and the two that match keep their listed order.
    env.folders[fs::path("/lad/Microsoft/WinGet/Packages")] = {
        "/lad/Microsoft/WinGet/Packages/Zed.Zed_1",
        "/lad/Microsoft/WinGet/Packages/Google.PlatformTools_Microsoft.Winget.Source_8wekyb3d8bbwe",
        "/lad/Microsoft/WinGet/Packages/google.platformtools_lower",
        "/lad/Microsoft/WinGet/Packages/Google.PlatformTools"};
    std::vector<std::string> expected = {
        "/opt/adb",
        "/usr/bin/adb",
        "/bin/adb",
        "/sdk/platform-tools/adb",
        "/root-sdk/platform-tools/adb",
        "/home/ana/Library/Android/sdk/platform-tools/adb",
        "/home/ana/Android/Sdk/platform-tools/adb",
        "/home/ana/AppData/Local/Android/Sdk/platform-tools/adb",
        "/home/ana/scoop/shims/adb",
        "/home/ana/platform-tools/adb",
        "/home/ana/Downloads/platform-tools/adb",
        "/lad/Microsoft/WinGet/Links/adb",
        "/lad/Microsoft/WinGet/Packages/Google.PlatformTools_Microsoft.Winget.Source_8wekyb3d8bbwe/"
        "platform-tools/adb",
        "/lad/Microsoft/WinGet/Packages/Google.PlatformTools/platform-tools/adb",
    };
    expected.insert(expected.end(), kFixed.begin(), kFixed.end());
    EXPECT_EQ(strings(adb_candidates(env.inputs())), expected);
}

TEST(AdbLocator, UserProfileStandsInForAMissingHome) {
    Env env;
    env.raw = {{"USERPROFILE", "/users/bo"}};
    auto found = strings(adb_candidates(env.inputs()));
    // The home folder alone gives six candidates, at indexes 0 to 5, ahead of the fixed ones.
    ASSERT_EQ(found.size(), 6 + kFixed.size());
    EXPECT_EQ(found[0], "/users/bo/Library/Android/sdk/platform-tools/adb");
    EXPECT_EQ(found[5], "/users/bo/Downloads/platform-tools/adb");
}

TEST(AdbLocator, NothingSetLeavesTheFixedPlaces) {
    // The temporary Env lives until the end of this statement, long enough for the lambdas that
    // point to it.
    EXPECT_EQ(strings(adb_candidates(Env{}.inputs())), kFixed);
}

TEST(AdbLocator, WindowsNamesTheExecutableWithItsSuffix) {
    Env env;
    env.windows = true;
    // The quotes keep the second semicolon from splitting, so this is two folders, not three.
    env.raw = {{"PATH", "C:\\tools;\"C:\\odd;dir\""}};
    auto found = adb_candidates(env.inputs());
    EXPECT_EQ(found[0], fs::path("C:\\tools") / "adb.exe");
    EXPECT_EQ(found[1], fs::path("C:\\odd;dir") / "adb.exe");
}

TEST(AdbLocator, SplitsSearchPathsByPlatformRules) {
    struct Case {
        const char* value;
        bool windows;
        std::vector<std::string> parts;
    };
    // Empty entries are kept, and an empty value still gives one empty part. Quotes are ordinary
    // characters off Windows; on Windows they are dropped and shield semicolons, even when they
    // open in the middle of an entry.
    const Case cases[] = {
        {"/usr/bin:/bin", false, {"/usr/bin", "/bin"}},
        {"/a::/b:", false, {"/a", "", "/b", ""}},
        {"/with;semicolon:/x", false, {"/with;semicolon", "/x"}},
        {"\"/quoted:dir\"", false, {"\"/quoted", "dir\""}},
        {"", false, {""}},
        {"C:\\a;C:\\b", true, {"C:\\a", "C:\\b"}},
        {"\"C:\\x;y\";C:\\z", true, {"C:\\x;y", "C:\\z"}},
        {"C:\\pre\"fix;mid\"dle;D:", true, {"C:\\prefix;middle", "D:"}},
        {"C:\\colon:kept", true, {"C:\\colon:kept"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(split_search_path(c.value, c.windows), c.parts) << c.value;
}

}  // namespace
}  // namespace talvio

namespace talvio {
namespace {

TEST(AdbLocatorOnce, FirstUsableCandidateAndNotFoundSticks) {
    std::atomic<int> searches{0};
    std::atomic<bool> installed{false};
    AdbLocator locator(
        [&] {
            ++searches;
            // Holds the search open so that the six threads are likely to arrive while it is still
            // running.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return std::vector<fs::path>{"/a/adb", "/b/adb"};
        },
        [&](const fs::path& p) { return installed && p == "/b/adb"; });
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] { EXPECT_EQ(locator.locate(), std::nullopt); });
    for (auto& t : threads) t.join();
    installed = true;  // the user installs the tool while the application runs
    // The predicate would accept /b/adb by now, so an empty answer shows that the first outcome is
    // kept and no new search is made.
    EXPECT_EQ(locator.locate(), std::nullopt);
    EXPECT_EQ(searches, 1);

    // Both /b/adb and /c/adb are usable here, so the result shows that candidate order decides.
    AdbLocator found(
        [] {
            return std::vector<fs::path>{"/a/adb", "/b/adb", "/c/adb"};
        },
        [](const fs::path& p) { return p != "/a/adb"; });
    EXPECT_EQ(found.locate(), fs::path("/b/adb"));
}

}  // namespace
}  // namespace talvio
