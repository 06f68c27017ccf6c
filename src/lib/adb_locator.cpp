/*
 * Finds the adb executable by building an ordered list of possible paths and taking the first that
 * is a regular file. The list starts from environment variables, goes on to common SDK and
 * package-manager folders and ends with fixed paths; it reaches the system only through the
 * functions in its inputs. locate_adb joins the real readers, the list and the file check in one
 * static locator, which searches on the first call and keeps the outcome for the life of the
 * process.
 */
#include "lib/adb_locator.hpp"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#endif

#include "lib/text.hpp"

namespace talvio {

namespace fs = std::filesystem;

namespace {

// A path from a variable's value. On Windows the values are read as UTF-8 (below), which a
// path takes from char8_t; from char it would read the ANSI code page.
fs::path path_of(const std::string& value) {
#ifdef _WIN32
    return fs::path(std::u8string(value.begin(), value.end()));
#else
    return fs::path(value);
#endif
}

std::string name_of(const fs::path& entry) {
#ifdef _WIN32
    std::u8string name = entry.filename().u8string();
    return std::string(name.begin(), name.end());
#else
    return entry.filename().string();
#endif
}

}  // namespace

std::vector<std::string> split_search_path(std::string_view value, bool windows) {
    std::vector<std::string> parts;
    std::string current;
    bool quoted = false;
    for (char c : value) {
        if (windows && c == '"') {
            // A quote only switches the state and is not copied, so on Windows "C:\a;b";C:\c gives
            // C:\a;b and C:\c.
            quoted = !quoted;
        } else if (c == (windows ? ';' : ':') && !quoted) {
            parts.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before the next part
            // is collected.
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    // The last part has no separator after it. Empty parts are kept: a::b gives three parts, and
    // an empty value gives one empty part.
    parts.push_back(std::move(current));
    return parts;
}

std::vector<fs::path> adb_candidates(const LocatorInputs& in) {
    const char* exe = in.windows ? "adb.exe" : "adb";
    std::vector<fs::path> out;

    // ADB names the executable itself, so no file name is added, and it comes first so that the
    // user's choice wins over PATH.
    if (auto adb = in.text_var("ADB")) out.push_back(path_of(*adb));
    if (auto path = in.raw_var("PATH"))
        for (const std::string& folder : split_search_path(*path, in.windows))
            out.push_back(path_of(folder) / exe);
    for (const char* sdk : {"ANDROID_HOME", "ANDROID_SDK_ROOT"})
        if (auto root = in.text_var(sdk)) out.push_back(path_of(*root) / "platform-tools" / exe);

    auto home = in.raw_var("HOME");
    // USERPROFILE is read only when HOME is absent; the two are not both searched.
    if (!home) home = in.raw_var("USERPROFILE");
    if (home) {
        for (const char* place :
             {"Library/Android/sdk/platform-tools", "Android/Sdk/platform-tools",
              "AppData/Local/Android/Sdk/platform-tools", "scoop/shims", "platform-tools",
              "Downloads/platform-tools"})
            out.push_back(path_of(*home) / fs::path(place) / exe);
    }

    if (auto local = in.raw_var("LOCALAPPDATA")) {
        fs::path winget = path_of(*local) / "Microsoft" / "WinGet";
        out.push_back(winget / "Links" / exe);
        // Several matching packages are tried in listing order. The name is decoded lossily only
        // for the comparison; the path added keeps the original entry.
        for (const fs::path& entry : in.list_folder(winget / "Packages"))
            if (utf8_lossy(name_of(entry)).starts_with("Google.PlatformTools"))
                out.push_back(entry / "platform-tools" / exe);
    }

    // The fixed paths of all systems are listed everywhere, since a path that names no regular
    // file is simply passed over in the search.
    for (const char* fixed :
         {"C:\\ProgramData\\chocolatey\\bin\\adb.exe", "C:\\platform-tools\\adb.exe",
          "/opt/homebrew/bin/adb", "/usr/local/bin/adb", "/usr/bin/adb"})
        out.emplace_back(fixed);
    return out;
}

namespace {

#ifdef _WIN32

// The variable in UTF-8, read wide: getenv gives the ANSI code page, which cannot hold every name.
// An empty variable is unset on Windows.
std::optional<std::string> raw_var(const char* name) {
    std::wstring wide_name(name, name + std::char_traits<char>::length(name));
    const wchar_t* value = ::_wgetenv(wide_name.c_str());
    if (!value || !*value) return std::nullopt;
    int length = static_cast<int>(std::wcslen(value));
    // The first conversion only measures and the second fills the string. The length passed
    // excludes the terminator, so none ends up in the result.
    int size = WideCharToMultiByte(CP_UTF8, 0, value, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, value, length, out.data(), size, nullptr, nullptr);
    return out;
}

#else

std::optional<std::string> raw_var(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

#endif

std::optional<std::string> text_var(const char* name) {
    auto value = raw_var(name);
    if (!value || !is_utf8(*value)) return std::nullopt;
    return value;
}

std::vector<fs::path> list_folder(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code error;
    // The error_code forms keep an unreadable folder from throwing: a failed open gives an empty
    // list, and a failed step ends the loop with the entries read so far.
    fs::directory_iterator it(folder, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error))
        entries.push_back(it->path());
    return entries;
}

}  // namespace

std::optional<fs::path> AdbLocator::locate() {
    // call_once also makes the write to found_ visible to callers that waited, so the read below
    // needs no lock. If the search throws, the flag stays unset and the next caller searches
    // again.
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
    // Initialization of a local static is thread-safe, so concurrent first callers share one
    // locator and its once_flag.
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
