#include "lib/adb_locator.hpp"

#include <cstdlib>

#include "lib/text.hpp"

namespace talvio {

namespace fs = std::filesystem;

std::vector<std::string> split_search_path(std::string_view value, bool windows) {
    std::vector<std::string> parts;
    std::string current;
    bool quoted = false;
    for (char c : value) {
        if (windows && c == '"') {
            quoted = !quoted;
        } else if (c == (windows ? ';' : ':') && !quoted) {
            parts.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    parts.push_back(std::move(current));
    return parts;
}

std::vector<fs::path> adb_candidates(const LocatorInputs& in) {
    const char* exe = in.windows ? "adb.exe" : "adb";
    std::vector<fs::path> out;

    if (auto adb = in.text_var("ADB")) out.emplace_back(*adb);
    if (auto path = in.raw_var("PATH"))
        for (const std::string& folder : split_search_path(*path, in.windows))
            out.push_back(fs::path(folder) / exe);
    for (const char* sdk : {"ANDROID_HOME", "ANDROID_SDK_ROOT"})
        if (auto root = in.text_var(sdk)) out.push_back(fs::path(*root) / "platform-tools" / exe);

    auto home = in.raw_var("HOME");
    if (!home) home = in.raw_var("USERPROFILE");
    if (home) {
        for (const char* place :
             {"Library/Android/sdk/platform-tools", "Android/Sdk/platform-tools",
              "AppData/Local/Android/Sdk/platform-tools", "scoop/shims", "platform-tools",
              "Downloads/platform-tools"})
            out.push_back(fs::path(*home) / fs::path(place) / exe);
    }

    if (auto local = in.raw_var("LOCALAPPDATA")) {
        fs::path winget = fs::path(*local) / "Microsoft" / "WinGet";
        out.push_back(winget / "Links" / exe);
        for (const fs::path& entry : in.list_folder(winget / "Packages"))
            if (utf8_lossy(entry.filename().string()).starts_with("Google.PlatformTools"))
                out.push_back(entry / "platform-tools" / exe);
    }

    for (const char* fixed :
         {"C:\\ProgramData\\chocolatey\\bin\\adb.exe", "C:\\platform-tools\\adb.exe",
          "/opt/homebrew/bin/adb", "/usr/local/bin/adb", "/usr/bin/adb"})
        out.emplace_back(fixed);
    return out;
}

namespace {

std::optional<std::string> raw_var(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> text_var(const char* name) {
    auto value = raw_var(name);
    if (!value || !is_utf8(*value)) return std::nullopt;
    return value;
}

std::vector<fs::path> list_folder(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error))
        entries.push_back(it->path());
    return entries;
}

}  // namespace

std::optional<fs::path> AdbLocator::locate() {
    std::call_once(searched_, [this] {
        for (const fs::path& candidate : candidates_()) {
            if (usable_(candidate)) {
                found_ = candidate;
                return;
            }
        }
    });
    return found_;
}

std::optional<fs::path> locate_adb() {
#ifdef _WIN32
    constexpr bool windows = true;
#else
    constexpr bool windows = false;
#endif
    static AdbLocator locator(
        [] {
            return adb_candidates({text_var, raw_var, list_folder, windows});
        },
        [](const fs::path& candidate) {
            std::error_code error;  // follows links; a folder does not qualify
            return fs::is_regular_file(candidate, error);
        });
    return locator.locate();
}

}  // namespace talvio
