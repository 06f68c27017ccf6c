#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace talvio {

// A newer release that the update server offers for this computer.
struct UpdateOffer {
    std::string version;
    std::string current_version;
    std::optional<std::string> date;    // the manifest's pub_date as written
    std::optional<std::string> notes;   // release notes
    std::string url;                    // the package's https address
    std::string signature;              // base64 of the package's detached signature file
    std::optional<std::uint64_t> size;  // the package's size in bytes, when the manifest gives it
};

// The platforms key of this build: "<os>-<arch>", e.g. "linux-x86_64".
std::string_view update_target();

// Reads the release manifest. Nothing when it offers no version newer than `running`; an error
// text for a manifest that does not say what it must, whether or not it offers something newer.
std::expected<std::optional<UpdateOffer>, std::string> read_manifest(std::string_view json,
                                                                     std::string_view target,
                                                                     std::string_view running);

// True for an RFC 3339 date and time such as "2026-12-14T09:30:00Z" or with an offset.
bool is_date_time(std::string_view text);

}  // namespace talvio
