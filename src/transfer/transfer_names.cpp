/*
 * Decides which file names may be sent, which count as APKs, how to avoid a name already taken,
 * and how to quote text for the phone's shell.
 */
#include "transfer/transfer_names.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace talvio {

namespace {

// The longest file name Android's file systems take, in bytes.
constexpr std::size_t kMaxNameBytes = 255;

}  // namespace

bool is_apk(std::string_view name) {
    constexpr std::string_view suffix = ".apk";
    // A bare ".apk" has nothing before the suffix and does not count; "Game.APK" does.
    if (name.size() <= suffix.size()) return false;
    auto tail = name.substr(name.size() - suffix.size());
    return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
    });
}

std::expected<std::string, std::string> check_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..")
        return std::unexpected("A file to send needs a name.");
    if (name.size() > kMaxNameBytes)
        return std::unexpected(fmt::format(
            "The name of {} is longer than the phone allows ({} bytes).", name, kMaxNameBytes));
    // Bytes from 0x80 up pass, so UTF-8 names work. Line breaks must not, because folder listings
    // are split into lines.
    bool unusable = std::any_of(name.begin(), name.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return c == '/' || byte < 0x20 || byte == 0x7f;
    });
    if (unusable)
        return std::unexpected(
            "A file whose name holds a slash or a control character cannot be sent to the "
            "phone.");
    return std::string(name);
}

std::string free_name(std::string_view name, const std::set<std::string>& taken) {
    if (!taken.contains(std::string(name))) return std::string(name);
    auto dot = name.rfind('.');
    // A leading dot is part of the stem: ".nomedia" becomes ".nomedia (1)", while "a.tar.gz"
    // becomes "a.tar (1).gz".
    if (dot == 0 || dot == std::string_view::npos) dot = name.size();
    auto stem = name.substr(0, dot);
    auto extension = name.substr(dot);
    for (unsigned n = 1;; ++n) {
        std::string candidate = fmt::format("{} ({}){}", stem, n, extension);
        if (!taken.contains(candidate)) return candidate;
    }
}

// Nothing is special inside single quotes except the quote itself, which is closed, escaped and
// reopened: it's becomes 'it'\''s'.
std::string sh_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

}  // namespace talvio
