/*
 * Decides from an entry's name, kind and link target alone whether it may be unpacked, without
 * looking at the disk. The name is checked first, whatever the kind, so a symbolic link's target
 * is only judged once the link itself is known to lie inside the folder.
 */
#include "update/bundle_entry.hpp"

#include <fmt/format.h>
#include <filesystem>

#include "lib/text.hpp"

namespace talvio {

namespace fs = std::filesystem;

std::expected<void, std::string> check_bundle_entry(std::string_view name, EntryKind kind,
                                                    std::string_view link_target) {
    if (name.empty()) return std::unexpected("The update package holds an entry without a name.");
    // Names are bytes in an archive; the texts go to the page, which takes only UTF-8.
    const std::string shown = utf8_lossy(name);
    const fs::path path(name);
    if (path.is_absolute() || path.has_root_directory())
        return std::unexpected(fmt::format("The update package holds an absolute path: {}", shown));
    // Even a name such as a/../b is refused, though it would end up inside the folder.
    for (const auto& part : path)
        if (part == "..")
            return std::unexpected(
                fmt::format("The update package holds a path out of its folder: {}", shown));
    switch (kind) {
        case EntryKind::File:
        case EntryKind::Folder:
            return {};
        case EntryKind::HardLink:
            return std::unexpected(fmt::format("The update package holds a hard link: {}", shown));
        case EntryKind::SymbolicLink: {
            const fs::path link(link_target);
            // The target counts from the folder that holds the link: bin/app with target ../lib/x
            // gives lib/x and passes, while ../../x gives ../x, whose first part has it refused.
            const fs::path resolved = (path.parent_path() / link).lexically_normal();
            if (link.empty() || link.has_root_directory() || resolved.empty() ||
                *resolved.begin() == "..")
                return std::unexpected(
                    fmt::format("The update package holds a link out of its folder: {}", shown));
            return {};
        }
        case EntryKind::Special:
            break;
    }
    return std::unexpected(fmt::format("The update package holds a special file: {}", shown));
}

}  // namespace talvio
