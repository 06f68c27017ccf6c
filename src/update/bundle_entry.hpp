#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace talvio {

// What an archive entry makes when unpacked.
enum class EntryKind { File, HardLink, Folder, SymbolicLink, Special };

// Whether an entry of an update package may be unpacked into the bundle's folder: plain files,
// folders and symbolic links, with relative names that never step out of the folder and links
// whose targets stay inside it. The error names the entry.
std::expected<void, std::string> check_bundle_entry(std::string_view name, EntryKind kind,
                                                    std::string_view link_target);

}  // namespace talvio
