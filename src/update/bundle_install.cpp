/*
 * Installs an update by building it beside the old version and switching over last. install_bundle
 * compares the versions, unpacks into a staging folder, starts the program there, renames the
 * folder to its version and then replaces the current link. The order matters: what fails before
 * the link is replaced leaves current leading where it did. The temporary names of one install
 * share a random suffix, and install_place recognises the folder layout that all this relies on.
 */
#include "update/bundle_install.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <system_error>

#include "lib/child_process.hpp"
#include "lib/text.hpp"
#include "update/bundle_entry.hpp"
#include "update/version.hpp"

namespace talvio {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProgram = "bin/talvio";

// Eight hex digits, zero-padded, which keep the temporary names of separate attempts apart.
std::string random_suffix() {
    std::random_device source;
    return fmt::format("{:08x}", source());
}

// The two closers let unpack return from anywhere without leaking a libarchive handle.
struct ReadCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
// Freeing the disk writer also closes it, which is when libarchive applies the folder times and
// permissions it has put off.
struct WriteCloser {
    void operator()(archive* a) const { archive_write_free(a); }
};

std::expected<void, std::string> check_entry(archive_entry* entry) {
    const char* name = archive_entry_pathname(entry);
    const char* target = nullptr;
    // Devices, pipes and whatever else the switch does not name stay Special, which
    // check_bundle_entry refuses.
    EntryKind kind = EntryKind::Special;
    switch (archive_entry_filetype(entry)) {
        case AE_IFREG:
            // A hard link can carry the type of a regular file, so only its link field tells the
            // two apart.
            kind = archive_entry_hardlink(entry) ? EntryKind::HardLink : EntryKind::File;
            break;
        case AE_IFDIR:
            kind = EntryKind::Folder;
            break;
        case AE_IFLNK:
            kind = EntryKind::SymbolicLink;
            target = archive_entry_symlink(entry);
            break;
    }
    // libarchive can give null for either text. As an empty text, a missing name is refused, and
    // so is a symbolic link without a target.
    return check_bundle_entry(name ? name : "", kind, target ? target : "");
}

// Takes the entries one by one: check, move under `into`, write the header, copy the data, finish.
// It stops at the first refusal or failure and leaves what it has written for the caller to
// remove.
std::expected<void, std::string> unpack(int archive_fd, const fs::path& into) {
    std::unique_ptr<archive, ReadCloser> in(archive_read_new());
    archive_read_support_filter_all(in.get());
    archive_read_support_format_tar(in.get());
    std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
    // Entry names are checked before they are put under the staging folder (an absolute path).
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    // The text has to come from the handle that failed, so the reader's and the writer's errors
    // are each asked of their own.
    auto failed = [](archive* a) {
        const char* text = archive_error_string(a);
        return fmt::format("Could not unpack the update: {}",
                           text ? utf8_lossy(text) : "unknown error");
    };
    // The descriptor may already have been read to its end, as verify_file does, and libarchive
    // reads on from wherever it stands.
    if (::lseek(archive_fd, 0, SEEK_SET) != 0)
        return std::unexpected(
            fmt::format("Could not unpack the update: {}", std::strerror(errno)));
    if (archive_read_open_fd(in.get(), archive_fd, 1 << 16) != ARCHIVE_OK)
        return std::unexpected(failed(in.get()));
    for (;;) {
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(in.get(), &entry);
        if (status == ARCHIVE_EOF) return {};
        // libarchive's status codes fall as the trouble grows, so a plain warning passes and only
        // what lies below ARCHIVE_WARN stops the unpacking.
        if (status < ARCHIVE_WARN) return std::unexpected(failed(in.get()));
        if (auto checked = check_entry(entry); !checked) return checked;
        const fs::path target = into / fs::path(archive_entry_pathname(entry)).relative_path();
#ifdef _WIN32
        archive_entry_copy_pathname_w(entry, target.c_str());
#else
        archive_entry_set_pathname(entry, target.c_str());
#endif
        // The mask drops the setuid, setgid and sticky bits and write access for group and others:
        // 0775 becomes 0755, and 0664 becomes 0644.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
            return std::unexpected(failed(out.get()));
        const void* block;
        size_t size;
        la_int64_t offset;
        // Each block is written at its own offset, so the holes of a sparse file stay in place.
        // ARCHIVE_EOF here means the end of this entry's data, not of the archive.
        while ((status = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK)
            if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN)
                return std::unexpected(failed(out.get()));
        if (status != ARCHIVE_EOF) return std::unexpected(failed(in.get()));
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
            return std::unexpected(failed(out.get()));
    }
}

// The new program must at least start and say the version it was offered as: a bundle that cannot
// run on this computer (a missing library), or an older release offered as a newer one, is refused
// while the old one is still in place.
std::expected<void, std::string> check_starts(const fs::path& program, std::string_view version) {
    // With an error code the test gives false for a missing or unreadable path instead of
    // throwing.
    std::error_code error;
    if (!fs::is_regular_file(program, error))
        return std::unexpected("The update package holds no bin/talvio.");
    auto ran = run_to_end({program, {"--version"}});
    if (!ran)
        return std::unexpected(fmt::format("The new version does not start: {}", ran.error()));
    // A program that fails or prints something else is reported in its own words: stderr first,
    // then stdout, then the exit code if both are blank.
    if (!ran->succeeded() || !ran->out.starts_with("Talvio ")) {
        const std::string said = utf8_lossy(trim(ran->err.empty() ? ran->out : ran->err));
        return std::unexpected(
            fmt::format("The new version does not start: {}",
                        said.empty() ? fmt::format("exit code {}", ran->exit_code) : said));
    }
    const std::string expected = fmt::format("Talvio {}", version);
    // Trimming removes the newline after the version. The rest must be equal, not just begin
    // alike, or 1.2.30 would pass for 1.2.3. At most 200 bytes are quoted, and utf8_lossy runs
    // after the cut because it may split a character.
    if (const std::string_view said = trim(ran->out); said != expected)
        return std::unexpected(fmt::format("The update's program says \"{}\", not \"{}\".",
                                           utf8_lossy(said.substr(0, 200)), expected));
    return {};
}

// Used for cleaning up, where a failure must not replace the result or the error already at hand.
void remove_quietly(const fs::path& path) {
    std::error_code error;
    fs::remove_all(path, error);
}

}  // namespace

// For /opt/talvio/versions/1.2.0/bin/talvio, `bin` ends in bin, `versions` in versions, and the
// root is /opt/talvio. This test comes before the one for /usr, so a bundle under /usr/local still
// counts as a bundle.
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

// The path goes through the link and names no version, so it stays the same across updates.
fs::path current_program(const fs::path& root) {
    return root / "current" / kProgram;
}

std::expected<fs::path, std::string> install_bundle(int archive_fd, const fs::path& root,
                                                    std::string_view version,
                                                    std::string_view running) {
    // The version names a folder: it must be one plain name.
    if (version.empty() || version.front() == '.' ||
        version.find_first_of("/\\") != std::string_view::npos)
        return std::unexpected(fmt::format("\"{}\" cannot name a version folder.", version));
    // A version that cannot be parsed on either side is refused like an older one, before anything
    // is created on disk.
    const auto offered = parse_version(version), current = parse_version(running);
    if (!offered || !current || !is_newer(*offered, *current))
        return std::unexpected(
            fmt::format("Talvio {} is not newer than the running {}.", version, running));
    std::error_code error;
    const fs::path versions = root / "versions";
    fs::create_directories(versions, error);
    if (error)
        return std::unexpected(
            fmt::format("Could not create {}: {}", versions.string(), error.message()));

    const std::string suffix = random_suffix();
    // Staging sits inside `versions` so that putting it in place is a rename within one folder,
    // not a copy. Its leading dot cannot clash with a version, which may not start with one.
    const fs::path staging = versions / fmt::format(".{}.partial-{}", version, suffix);
    fs::create_directory(staging, error);
    if (error)
        return std::unexpected(
            fmt::format("Could not create {}: {}", staging.string(), error.message()));
    // Only fits while the files are still in staging; once they are renamed to `target`, a failure
    // has to remove that instead.
    auto abandon = [&](std::string text) {
        remove_quietly(staging);
        return std::unexpected(std::move(text));
    };
    if (auto unpacked = unpack(archive_fd, staging); !unpacked) return abandon(unpacked.error());
    if (auto started = check_starts(staging / kProgram, version); !started)
        return abandon(started.error());

    // A folder of this version from an earlier attempt goes aside; it is not in use.
    const fs::path target = versions / std::string(version);
    const fs::path aside = versions / fmt::format(".{}.old-{}", version, suffix);
    // The link's target as stored, normally relative, which is why it is joined to `root` below.
    // If the link cannot be read it is empty, and no version counts as the previous one.
    const fs::path previous = fs::read_symlink(root / "current", error);
    if (fs::exists(target, error)) {
        // Moving the folder that `current` leads to would leave the link dangling, so that folder
        // is never replaced.
        if (!previous.empty() && fs::equivalent(root / previous, target, error))
            return abandon(fmt::format("Talvio {} is the version already running.", version));
        // A folder cannot be renamed onto one that has files in it, so the old copy has to make
        // way first.
        fs::rename(target, aside, error);
        if (error)
            return abandon(fmt::format("Could not move the earlier copy of {} aside: {}", version,
                                       error.message()));
    }
    fs::rename(staging, target, error);
    if (error)
        return abandon(fmt::format("Could not put the new version in place: {}", error.message()));

    // A link cannot be created over an existing name, but a rename can replace one. So the new
    // link is made under a spare name and moved onto `current`, which at no point is missing. Its
    // relative target keeps working if the root is moved.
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
    // Comparing bare names is enough, since everything looked at lies directly in `versions`.
    // Staging folders and copies set aside are never in the set, so they go too.
    if (!previous.empty()) keep.insert(previous.filename());
    for (const auto& entry : fs::directory_iterator(versions, error))
        if (!keep.contains(entry.path().filename())) remove_quietly(entry.path());
    return current_program(root);
}

}  // namespace talvio
