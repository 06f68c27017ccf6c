/*
 * Locates the user's Pictures, Videos or Downloads folder, with one known_folder chosen at compile
 * time for each kind of platform. Windows asks the shell, Apple systems use fixed names under
 * HOME, and the rest read user-dirs.dirs through parse_user_dirs before falling back to fixed
 * names. Nothing here creates a folder or checks that it exists.
 */
#include "lib/user_folders.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#ifdef _WIN32
// The shell's headers build on the types windows.h declares.
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>
#endif

namespace talvio {

namespace fs = std::filesystem;

namespace {

// An unset variable and an empty one look the same to callers, and both count as missing.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The Windows branch never calls this, hence the attribute against an unused-function warning.
[[maybe_unused]] std::expected<fs::path, std::string> home_folder() {
    std::string home = env("HOME");
    if (home.empty()) return std::unexpected("Could not find your home folder: HOME is not set.");
    return fs::path(home);
}

#if defined(_WIN32)

std::expected<fs::path, std::string> known_folder(UserFolder kind) {
    const KNOWNFOLDERID& id = kind == UserFolder::Pictures ? FOLDERID_Pictures
                              : kind == UserFolder::Videos ? FOLDERID_Videos
                                                           : FOLDERID_Downloads;
    PWSTR raw = nullptr;
    HRESULT result = SHGetKnownFolderPath(id, 0, nullptr, &raw);
    if (FAILED(result)) {
        // The shell's contract has the caller free this pointer even after a failure;
        // CoTaskMemFree accepts null.
        CoTaskMemFree(raw);
        return std::unexpected("Could not find the user folder: the system did not name it.");
    }
    // The path copies the text, so the shell's buffer can be freed before returning.
    fs::path path(raw);
    CoTaskMemFree(raw);
    return path;
}

#elif defined(__APPLE__)

std::expected<fs::path, std::string> known_folder(UserFolder kind) {
    auto home = home_folder();
    if (!home) return home;
    const char* name = kind == UserFolder::Pictures ? "Pictures"
                       : kind == UserFolder::Videos ? "Movies"
                                                    : "Downloads";
    return *home / name;
}

#else

std::expected<fs::path, std::string> known_folder(UserFolder kind) {
    auto home = home_folder();
    if (!home) return home;
    const char* key = kind == UserFolder::Pictures ? "XDG_PICTURES_DIR"
                      : kind == UserFolder::Videos ? "XDG_VIDEOS_DIR"
                                                   : "XDG_DOWNLOAD_DIR";
    const char* fallback = kind == UserFolder::Pictures ? "Pictures"
                           : kind == UserFolder::Videos ? "Videos"
                                                        : "Downloads";
    std::string config = env("XDG_CONFIG_HOME");
    // XDG_CONFIG_HOME replaces the whole ".config" directory, not just its parent. HOME is
    // required even when it is set, because entries may refer to $HOME.
    fs::path file = (config.empty() ? *home / ".config" : fs::path(config)) / "user-dirs.dirs";
    std::ifstream in(file);
    if (in) {
        std::stringstream text;
        text << in.rdbuf();
        auto entries = parse_user_dirs(text.str(), *home);
        // A file that cannot be opened, or one without a usable entry for this key, leads to the
        // fallback name; a switched-off entry is an error instead.
        if (auto found = entries.find(key); found != entries.end()) {
            // xdg-user-dirs points a folder at the home folder to switch it off.
            if (found->second.lexically_normal() == home->lexically_normal() ||
                found->second.lexically_normal() == (*home / "").lexically_normal())
                return std::unexpected("The user folder " + std::string(key) + " is switched off.");
            return found->second;
        }
    }
    return *home / fallback;
}

#endif

}  // namespace

// With home "/home/u", the line XDG_VIDEOS_DIR="$HOME/Clips" maps that key to "/home/u/Clips".
// When a key repeats, the last valid line wins.
std::map<std::string, fs::path> parse_user_dirs(std::string_view text, const fs::path& home) {
    std::map<std::string, fs::path> out;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Moves on before the line is examined, so each continue below still makes progress and
        // the loop ends.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);

        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        if (line.empty() || line.front() == '#') continue;
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        // The key runs right up to the equals sign. A space before the sign would stay in the key,
        // and a lookup by the plain name would miss it.
        std::string key(line.substr(0, eq));
        std::string_view rest = line.substr(eq + 1);
        if (rest.empty() || rest.front() != '"') continue;
        rest.remove_prefix(1);

        std::string value;
        bool closed = false;
        for (std::size_t i = 0; i < rest.size(); ++i) {
            // A backslash makes the next character literal, so an escaped quote joins the value
            // instead of ending it. Text after the closing quote is ignored.
            if (rest[i] == '\\' && i + 1 < rest.size()) {
                value.push_back(rest[++i]);
            } else if (rest[i] == '"') {
                closed = true;
                break;
            } else {
                value.push_back(rest[i]);
            }
        }
        if (!closed) continue;

        fs::path path;
        if (value.starts_with("$HOME")) {
            std::string_view tail = std::string_view(value).substr(5);
            // Only a slash or the end may follow $HOME: "$HOMEWORK/a" is skipped, not read as a
            // folder under home.
            if (!tail.empty() && tail.front() != '/') continue;
            while (!tail.empty() && tail.front() == '/') tail.remove_prefix(1);
            // The leading slashes had to go first, because joining home with "/Clips" would
            // discard home and give "/Clips".
            path = tail.empty() ? home : home / tail;
        } else if (value.starts_with('/')) {
            path = value;
        } else {
            continue;
        }
        out[key] = path;
    }
    return out;
}

std::expected<fs::path, std::string> user_folder(UserFolder kind) {
    return known_folder(kind);
}

}  // namespace talvio
