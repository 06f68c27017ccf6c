/*
 * Finds or creates the folder for saved media and writes files into it. save_screenshot chains the
 * steps: output_folder settles the directory, screenshot_name builds the file name from the given
 * time, and write_file stores the bytes. Each failure comes back as text, and the first one ends
 * the chain.
 */
#include "lib/output_folders.hpp"

#include <fmt/format.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "lib/text.hpp"

namespace talvio {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> output_folder(UserFolder primary) {
    auto base = user_folder(primary);
    // If the fallback fails too, the caller sees the error for Downloads, not the one for the
    // requested folder.
    if (!base) base = user_folder(UserFolder::Downloads);
    if (!base) return std::unexpected(base.error());

    fs::path folder = *base / "Talvio";
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return std::unexpected(error.message());
    // create_directories accepts an existing file of that name on some platforms.
    if (!fs::is_directory(folder, error))
        return std::unexpected(std::generic_category().message(ENOTDIR));
    return folder;
}

std::string screenshot_name(std::chrono::system_clock::time_point now) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    return fmt::format("Screenshot-{}.png", ms < 0 ? 0 : ms);
}

std::expected<fs::path, std::string> save_screenshot(std::span<const std::uint8_t> png,
                                                     std::chrono::system_clock::time_point now) {
    auto folder = screenshot_folder();
    if (!folder) return std::unexpected(folder.error());
    fs::path path = *folder / screenshot_name(now);
    if (auto written = write_file(path, png); !written) return std::unexpected(written.error());
    return path;
}

std::expected<void, std::string> write_file(const fs::path& path,
                                            std::span<const std::uint8_t> bytes) {
    // Closes the file on the early returns. The last step releases the pointer first, so that
    // fclose's result can be checked without closing twice.
    struct Closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    errno = 0;
#ifdef _WIN32
    // The wide name: the narrow one goes through the ANSI code page, which may not hold it.
    std::unique_ptr<std::FILE, Closer> file(::_wfopen(path.c_str(), L"wb"));
#else
    std::unique_ptr<std::FILE, Closer> file(std::fopen(path.c_str(), "wbe"));
#endif
    if (!file) return std::unexpected(std::string(std::strerror(errno)));
    // Empty input skips fwrite, since an empty span may have a null data pointer; the file is
    // still created with zero length.
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size())
        return std::unexpected(std::string(std::strerror(errno)));
    // A full disk may only show when the buffered bytes are flushed.
    if (std::fclose(file.release()) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return {};
}

std::string path_text(const fs::path& path) {
#ifdef _WIN32
    // u8string yields char8_t, hence the cast. The temporary lives until utf8_lossy has built its
    // own string.
    return utf8_lossy(reinterpret_cast<const char*>(path.u8string().c_str()));
#else
    return utf8_lossy(path.native());
#endif
}

}  // namespace talvio
