/*
 * Turns the JSON of a release manifest into an offer, nothing, or an error text. read_manifest
 * takes the version, notes and date from the top level, while package_for finds the url, signature
 * and size for one platform. The helpers keep a member that is absent apart from one of the wrong
 * type, and read_manifest then decides which absences matter. The signature is only required to be
 * present here, not checked.
 */
#include "update/manifest.hpp"

#include <fmt/format.h>

#include "lib/json.hpp"
#include "update/download_bound.hpp"
#include "update/version.hpp"

namespace talvio {

namespace {

// Reads exactly `count` digits from `at`, so a sign, a space or a text that ends too soon gives
// nothing: "2026-12" at 5 for 2 gives 12.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// The month must be 1 to 12, as it indexes the table. 2024 and 2000 are leap years, 1900 is not.
int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// A text member that may be absent; present with another type is an error.
std::expected<std::optional<std::string>, std::string> optional_text(const Json& object,
                                                                     const char* key) {
    auto member = object.find(key);
    // A null member counts as absent, the same as one left out.
    if (member == object.end() || member->is_null()) return std::nullopt;
    if (!member->is_string())
        return std::unexpected(fmt::format("The update manifest's {} is not a text.", key));
    return member->get<std::string>();
}

// What was found for one platform; read_manifest turns a missing url or signature into an error.
struct Package {
    std::optional<std::string> url;
    std::optional<std::string> signature;
    std::optional<std::uint64_t> size;
};

// The package's size in bytes, which bounds its download; optional.
std::expected<std::optional<std::uint64_t>, std::string> optional_size(const Json& object,
                                                                       std::string_view target) {
    auto member = object.find("size");
    if (member == object.end() || member->is_null()) return std::nullopt;
    // This refuses negative numbers, fractions and texts as well as zero, and the type test has to
    // come before the value is read.
    if (!member->is_number_unsigned() || member->get<std::uint64_t>() == 0)
        return std::unexpected(
            fmt::format("The update manifest's size for {} is not a number of bytes.", target));
    const auto size = member->get<std::uint64_t>();
    // DownloadBound takes the manifest's size in place of its own limit, so the limit has to be
    // enforced here.
    if (size > kPackageSizeLimit)
        return std::unexpected(
            fmt::format("The update manifest's size for {} is over the limit of {} MiB.", target,
                        kPackageSizeLimit >> 20));
    return size;
}

// Reads from the target's entry under `platforms`, or from the top level when there is no such
// entry. The three members come from the same object: an entry without a signature does not borrow
// the one at the top level.
std::expected<Package, std::string> package_for(const Json& manifest, std::string_view target) {
    const Json* source = &manifest;
    if (auto platforms = manifest.find("platforms"); platforms != manifest.end()) {
        if (!platforms->is_object())
            return std::unexpected("The update manifest's platforms is not an object.");
        if (auto entry = platforms->find(std::string(target)); entry != platforms->end()) {
            if (!entry->is_object())
                return std::unexpected(
                    fmt::format("The update manifest's entry for {} is not an object.", target));
            source = &*entry;
        }
    }
    auto url = optional_text(*source, "url");
    if (!url) return std::unexpected(url.error());
    auto signature = optional_text(*source, "signature");
    if (!signature) return std::unexpected(signature.error());
    auto size = optional_size(*source, target);
    if (!size) return std::unexpected(size.error());
    return Package{*url, *signature, *size};
}

}  // namespace

// The text is static because the returned view points into it and must outlive the call.
std::string_view update_target() {
#if defined(_WIN32)
    constexpr std::string_view os = "windows";
#elif defined(__APPLE__)
    constexpr std::string_view os = "darwin";
#else
    constexpr std::string_view os = "linux";
#endif
#if defined(__aarch64__) || defined(_M_ARM64)
    static const std::string target = std::string(os) + "-aarch64";
#else
    static const std::string target = std::string(os) + "-x86_64";
#endif
    return target;
}

bool is_date_time(std::string_view t) {
    // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
    auto year = digits(t, 0, 4), month = digits(t, 5, 2), day = digits(t, 8, 2);
    auto hour = digits(t, 11, 2), minute = digits(t, 14, 2), second = digits(t, 17, 2);
    // digits fails on a text that is too short, so past this line there are at least 19 characters
    // and the separators can be indexed.
    if (!year || !month || !day || !hour || !minute || !second) return false;
    if (t[4] != '-' || t[7] != '-' || t[13] != ':' || t[16] != ':') return false;
    if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return false;
    // The month is tested first, as days_in_month relies on it.
    if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) return false;
    // A second of 60 is allowed for leap seconds.
    if (*hour > 23 || *minute > 59 || *second > 60) return false;
    // The fixed part takes up positions 0 to 18. A fraction may follow, but a dot needs at least
    // one digit after it.
    std::size_t at = 19;
    if (at < t.size() && t[at] == '.') {
        const std::size_t start = ++at;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
        if (at == start) return false;
    }
    // A zone is required and must end the text. With `at` at 19, a length of 20 leaves room for Z
    // and a length of 25 for an offset such as +02:00. Testing the length first keeps the indexing
    // within the text.
    if (at + 1 == t.size() && (t[at] == 'Z' || t[at] == 'z')) return true;
    if (at + 6 != t.size() || (t[at] != '+' && t[at] != '-') || t[at + 3] != ':') return false;
    auto offset_hours = digits(t, at + 1, 2), offset_minutes = digits(t, at + 4, 2);
    return offset_hours && offset_minutes && *offset_hours <= 23 && *offset_minutes <= 59;
}

std::expected<std::optional<UpdateOffer>, std::string> read_manifest(std::string_view json,
                                                                     std::string_view target,
                                                                     std::string_view running) {
    // The last argument makes a syntax error come back as a discarded value instead of an
    // exception.
    Json manifest = Json::parse(json, nullptr, false);
    if (manifest.is_discarded()) return std::unexpected("The update manifest is not valid JSON.");
    if (!manifest.is_object()) return std::unexpected("The update manifest is not a JSON object.");

    auto version_text = optional_text(manifest, "version");
    if (!version_text) return std::unexpected(version_text.error());
    // The outer layer holds an error and the inner one absence, hence the double dereference
    // below.
    if (!*version_text) return std::unexpected("The update manifest has no version.");
    auto offered = parse_version(**version_text);
    if (!offered)
        return std::unexpected(
            fmt::format("The update manifest's version \"{}\" is not a version.", **version_text));
    auto notes = optional_text(manifest, "notes");
    if (!notes) return std::unexpected(notes.error());
    auto date = optional_text(manifest, "pub_date");
    if (!date) return std::unexpected(date.error());
    if (*date && !is_date_time(**date))
        return std::unexpected(
            fmt::format("The update manifest's pub_date \"{}\" is not a date and time.", **date));

    auto package = package_for(manifest, target);
    if (!package) return std::unexpected(package.error());
    if (!package->url)
        return std::unexpected(fmt::format("The update manifest has no url for {}.", target));
    if (!package->signature)
        return std::unexpected(fmt::format("The update manifest has no signature for {}.", target));
    if (!package->url->starts_with("https://"))
        return std::unexpected(
            fmt::format("The update package's address is not an https address: {}", *package->url));

    auto current = parse_version(running);
    // Comes last so that a faulty manifest is reported even when its version is not newer. A
    // running version that cannot be parsed gets no offer rather than an error.
    if (!current || !is_newer(*offered, *current)) return std::nullopt;
    // The version is written out again from its parsed form, not copied from the manifest.
    return UpdateOffer{offered->text(), std::string(running), *date,        *notes,
                       *package->url,   *package->signature,  package->size};
}

}  // namespace talvio
