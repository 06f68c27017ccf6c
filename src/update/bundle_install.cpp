#include "update/bundle_install.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <fmt/format.h>
#include <memory>
#include <random>
#include <set>
#include <system_error>

#include "lib/child_process.hpp"
#include "lib/text.hpp"

namespace talvio {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProgram = "bin/talvio";

std::string random_suffix() {
    std::random_device source;
    return fmt::format("{:08x}", source());
}

struct ReadCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
    void operator()(archive* a) const { archive_write_free(a); }
};

// Only plain files, folders and links that stay inside the bundle.
std::expected<void, std::string> check_entry(archive_entry* entry) {
    const char* name = archive_entry_pathname(entry);
    if (!name) return std::unexpected("The update package holds an entry without a name.");
    fs::path path(name);
    if (path.is_absolute())
        return std::unexpected(fmt::format("The update package holds an absolute path: {}", name));
    for (const auto& part : path)
        if (part == "..")
            return std::unexpected(
                fmt::format("The update package holds a path out of its folder: {}", name));
    switch (archive_entry_filetype(entry)) {
        case AE_IFREG:
            if (archive_entry_hardlink(entry))
                return std::unexpected(
                    fmt::format("The update package holds a hard link: {}", name));
            return {};
        case AE_IFDIR:
            return {};
        case AE_IFLNK: {
            const char* target = archive_entry_symlink(entry);
            fs::path link(target ? target : "");
            fs::path resolved = (path.parent_path() / link).lexically_normal();
            if (link.is_absolute() || resolved.empty() || *resolved.begin() == "..")
                return std::unexpected(
                    fmt::format("The update package holds a link out of its folder: {}", name));
            return {};
        }
        default:
            return std::unexpected(
                fmt::format("The update package holds a special file: {}", name));
    }
}

std::expected<void, std::string> unpack(const fs::path& archive_path, const fs::path& into) {
    std::unique_ptr<archive, ReadCloser> in(archive_read_new());
    archive_read_support_filter_all(in.get());
    archive_read_support_format_tar(in.get());
    std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
    // Entry names are checked before they are put under the staging folder (an absolute path).
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    auto failed = [](archive* a) {
        const char* text = archive_error_string(a);
        return fmt::format("Could not unpack the update: {}", text ? text : "unknown error");
    };
    if (archive_read_open_filename(in.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
        return std::unexpected(failed(in.get()));
    for (;;) {
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(in.get(), &entry);
        if (status == ARCHIVE_EOF) return {};
        if (status < ARCHIVE_WARN) return std::unexpected(failed(in.get()));
        if (auto checked = check_entry(entry); !checked) return checked;
        const fs::path target = into / fs::path(archive_entry_pathname(entry)).relative_path();
        archive_entry_set_pathname(entry, target.c_str());
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
            return std::unexpected(failed(out.get()));
        const void* block;
        size_t size;
        la_int64_t offset;
        while ((status = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK)
            if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN)
                return std::unexpected(failed(out.get()));
        if (status != ARCHIVE_EOF) return std::unexpected(failed(in.get()));
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
            return std::unexpected(failed(out.get()));
    }
}

// The new program must at least start and say its version: a bundle that cannot run on this
// computer (a missing library) is refused while the old one is still in place.
std::expected<void, std::string> check_starts(const fs::path& program) {
    std::error_code error;
    if (!fs::is_regular_file(program, error))
        return std::unexpected("The update package holds no bin/talvio.");
    auto ran = run_to_end({program, {"--version"}});
    if (!ran)
        return std::unexpected(fmt::format("The new version does not start: {}", ran.error()));
    if (!ran->succeeded() || !ran->out.starts_with("Talvio ")) {
        std::string said(trim(ran->err.empty() ? ran->out : ran->err));
        return std::unexpected(
            fmt::format("The new version does not start: {}",
                        said.empty() ? fmt::format("exit code {}", ran->exit_code) : said));
    }
    return {};
}

void remove_quietly(const fs::path& path) {
    std::error_code error;
    fs::remove_all(path, error);
}

}  // namespace

InstallPlace install_place(const fs::path& program) {
    std::error_code error;
    const fs::path bin = program.parent_path();
    const fs::path versions = bin.parent_path().parent_path();
    if (bin.filename() == "bin" && versions.filename() == "versions" &&
        fs::is_symlink(versions.parent_path() / "current", error))
        return {InstallPlace::Kind::Bundle, versions.parent_path()};
    if (program.string().starts_with("/usr/")) return {InstallPlace::Kind::SystemPackage, {}};
    return {};
}

fs::path download_path(const fs::path& folder, std::string_view version) {
    return folder / fmt::format(".download-{}-{}", version, random_suffix());
}

fs::path current_program(const fs::path& root) {
    return root / "current" / kProgram;
}

std::expected<fs::path, std::string> install_bundle(const fs::path& archive, const fs::path& root,
                                                    std::string_view version) {
    // The version names a folder: it must be one plain name.
    if (version.empty() || version.front() == '.' ||
        version.find_first_of("/\\") != std::string_view::npos)
        return std::unexpected(fmt::format("\"{}\" cannot name a version folder.", version));
    std::error_code error;
    const fs::path versions = root / "versions";
    fs::create_directories(versions, error);
    if (error)
        return std::unexpected(
            fmt::format("Could not create {}: {}", versions.string(), error.message()));

    const std::string suffix = random_suffix();
    const fs::path staging = versions / fmt::format(".{}.partial-{}", version, suffix);
    fs::create_directory(staging, error);
    if (error)
        return std::unexpected(
            fmt::format("Could not create {}: {}", staging.string(), error.message()));
    auto abandon = [&](std::string text) {
        remove_quietly(staging);
        return std::unexpected(std::move(text));
    };
    if (auto unpacked = unpack(archive, staging); !unpacked) return abandon(unpacked.error());
    if (auto started = check_starts(staging / kProgram); !started) return abandon(started.error());

    // A folder of this version from an earlier attempt goes aside; it is not in use.
    const fs::path target = versions / std::string(version);
    const fs::path aside = versions / fmt::format(".{}.old-{}", version, suffix);
    const fs::path previous = fs::read_symlink(root / "current", error);
    if (fs::exists(target, error)) {
        if (!previous.empty() && fs::equivalent(root / previous, target, error))
            return abandon(fmt::format("Talvio {} is the version already running.", version));
        fs::rename(target, aside, error);
        if (error)
            return abandon(fmt::format("Could not move the earlier copy of {} aside: {}", version,
                                       error.message()));
    }
    fs::rename(staging, target, error);
    if (error)
        return abandon(fmt::format("Could not put the new version in place: {}", error.message()));

    const fs::path link = root / fmt::format(".current.new-{}", suffix);
    fs::create_directory_symlink(fs::path("versions") / std::string(version), link, error);
    if (!error) fs::rename(link, root / "current", error);
    if (error) {
        remove_quietly(link);
        remove_quietly(target);
        return std::unexpected(
            fmt::format("Could not switch to the new version: {}", error.message()));
    }

    // The new version and the one running now stay; older ones and leftovers go.
    std::set<fs::path> keep{target.filename()};
    if (!previous.empty()) keep.insert(previous.filename());
    for (const auto& entry : fs::directory_iterator(versions, error))
        if (!keep.contains(entry.path().filename())) remove_quietly(entry.path());
    return current_program(root);
}

}  // namespace talvio
