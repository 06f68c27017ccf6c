// The entries of an update package as the archive reader hands them over: whatever is accepted has
// a relative name that never steps out of the bundle's folder, and a link that stays inside it; the
// error for anything else is fit for the page.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "fuzz_support.hpp"
#include "lib/text.hpp"
#include "update/bundle_entry.hpp"

namespace {

// How many folders deep the path leads below the bundle's folder, part by part; false when some
// part of the way is above it.
bool stays_inside(const std::filesystem::path& path) {
    long depth = 0;
    for (const auto& part : path) {
        if (part == "..") {
            if (--depth < 0) return false;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talvio;
    // A tar entry's name and link target; long names come in pax headers, which stay small.
    if (size < 1 || size > 65536) return 0;
    const auto kind = static_cast<EntryKind>(data[0] % 5);
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    // The reader's names are C strings: a zero byte ends each.
    const std::string_view name = rest.substr(0, rest.find('\0'));
    std::string_view link;
    if (name.size() < rest.size()) {
        link = rest.substr(name.size() + 1);
        link = link.substr(0, link.find('\0'));
    }

    auto checked = check_bundle_entry(name, kind, link);
    if (!checked) {
        FUZZ_CHECK(is_utf8(checked.error()));
        return 0;
    }
    const std::filesystem::path path(name);
    FUZZ_CHECK(!name.empty() && name.front() != '/');
    FUZZ_CHECK(path.is_relative() && !path.has_root_directory());
    for (const auto& part : path) FUZZ_CHECK(part != "..");
    FUZZ_CHECK(kind == EntryKind::File || kind == EntryKind::Folder ||
               kind == EntryKind::SymbolicLink);
    if (kind == EntryKind::SymbolicLink) {
        FUZZ_CHECK(!link.empty() && link.front() != '/');
        FUZZ_CHECK(stays_inside(path.parent_path() / std::filesystem::path(link)));
    }
    return 0;
}
