#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvio {

// A release number as major.minor.patch with an optional pre-release part; build metadata after
// "+" is accepted and ignored when comparing.
struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers, empty for a release

    std::string text() const;
};

// Reads "1.2.3", "1.2.3-beta.2", "v1.2.3+build.5"; nothing else.
std::optional<Version> parse_version(std::string_view text);

// Precedence as release numbers are compared: numerically part by part, a pre-release before its
// release, pre-release identifiers numeric before alphanumeric.
int compare_versions(const Version& a, const Version& b);

inline bool is_newer(const Version& offered, const Version& running) {
    return compare_versions(offered, running) > 0;
}

}  // namespace talvio
