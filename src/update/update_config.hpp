#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "update/download_bound.hpp"

namespace talvio {

// Where the release manifest is and which key its packages are signed with.
struct UpdateConfig {
    std::string endpoint;  // https address of latest.json; empty when the build has none
    std::string pubkey;    // base64 minisign public key
    // A PEM file of extra certificate authorities for the update server (a staging server's);
    // empty for the system's own.
    std::filesystem::path certificate_authorities;
    std::chrono::seconds download_deadline = kDownloadDeadline;  // for the whole package
};

// The build's own settings (TALVIO_UPDATE_ENDPOINT and TALVIO_UPDATE_PUBKEY).
UpdateConfig built_in_update_config();

// Settings for a staging server or a test: a JSON object with "endpoint", "pubkey" and optionally
// "certificateAuthorities" (a path relative to the file's folder or absolute) and
// "downloadDeadlineSeconds".
std::expected<UpdateConfig, std::string> read_update_config(const std::filesystem::path& file);

// Whether updates can be checked with these settings; the error names the endpoint so the page
// can tell a build without updates from a failed check.
std::expected<void, std::string> check_update_config(const UpdateConfig& config);

}  // namespace talvio
