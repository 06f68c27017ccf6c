#include "recorder/recording_names.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "lib/output_folders.hpp"

namespace talvio {

namespace {

bool letter_or_number(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    switch (u_charType(c)) {
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
            return true;
        default:
            return false;
    }
}

bool kept_mark(UChar32 c) {
    return c == ' ' || c == '-' || c == '_' || c == '.' || c == '(' || c == ')';
}

}  // namespace

std::string clean_recording_name(std::string_view name) {
    std::string cleaned;
    cleaned.reserve(name.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
    const auto length = static_cast<std::int32_t>(name.size());
    std::int32_t i = 0;
    while (i < length) {
        std::int32_t begin = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // A byte sequence that is not UTF-8 is no letter either (c is negative then).
        if (c >= 0 && (letter_or_number(c) || kept_mark(c)))
            cleaned.append(name.substr(begin, i - begin));
        else
            cleaned.push_back('_');
    }
    // Only the plain space survives the replacement, so it is the only white space to trim.
    auto first = cleaned.find_first_not_of(' ');
    if (first == std::string::npos) return "Recording";
    cleaned = cleaned.substr(first, cleaned.find_last_not_of(' ') - first + 1);
    cleaned.erase(0, cleaned.find_first_not_of('.'));
    if (cleaned.empty()) return "Recording";
    return cleaned;
}

std::filesystem::path recording_file_path(
    const std::filesystem::path& base, std::uint32_t n,
    const std::function<bool(const std::filesystem::path&)>& exists) {
    const std::string stem = path_text(base.filename());
    const std::filesystem::path folder = base.parent_path();
    std::filesystem::path path =
        folder / (n >= 2 ? fmt::format("{} ({}).mov", stem, n) : stem + ".mov");
    for (std::uint64_t k = 2; exists(path); ++k)
        path = folder / fmt::format("{} ({}-{}).mov", stem, n, k);
    return path;
}

bool path_taken(const std::filesystem::path& path) {
    std::error_code error;
    auto status = std::filesystem::symlink_status(path, error);
    // A name that cannot be looked at counts as free: creating the file then reports why.
    if (error) return false;
    return std::filesystem::exists(status);
}

}  // namespace talvio
