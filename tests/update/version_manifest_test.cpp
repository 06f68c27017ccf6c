/*
 * Checks the steps between a downloaded manifest and an offered update: parsing and ordering
 * versions, recognising dates, and reading the manifest's JSON. The manifest tests pass the text,
 * the target and the running version to read_manifest, which gives an error, nothing to offer, or
 * an update. Each table row is one input with its expected outcome, and SCOPED_TRACE or the
 * failure message says which row failed.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "update/download_bound.hpp"
#include "update/manifest.hpp"
#include "update/version.hpp"

namespace talvio {
namespace {

TEST(Versions, ComparedAsReleaseNumbersNotAsText) {
    struct Case {
        const char* a;
        const char* b;
        // The exact result for a against b: -1 when a is older, 0 when they are equal, 1 when a is
        // newer.
        int order;
    };
    // As text "0.10.0" would come before "0.9.0"; by number 10 is above 9. The same holds inside a
    // pre-release, where beta.2 is older than beta.10. A pre-release is older than its release, a
    // number there is older than a word, more parts win over fewer, and what follows '+' does not
    // count.
    for (auto [a, b, order] : std::initializer_list<Case>{
             {"0.2.1", "0.2.1", 0},
             {"0.10.0", "0.9.0", 1},
             {"0.2.10", "0.2.9", 1},
             {"1.0.0", "0.99.99", 1},
             {"v0.3.0", "0.2.1", 1},
             {"0.3.0-beta.1", "0.3.0", -1},
             {"0.3.0-beta.2", "0.3.0-beta.10", -1},
             {"0.3.0-alpha", "0.3.0-alpha.1", -1},
             {"0.3.0-1", "0.3.0-alpha", -1},
             {"0.3.0+build.7", "0.3.0", 0},
             {"0.2.1-rc.1", "0.2.0", 1},
         }) {
        auto x = parse_version(a), y = parse_version(b);
        // Both have to parse before they are dereferenced below.
        ASSERT_TRUE(x && y) << a << " " << b;
        EXPECT_EQ(compare_versions(*x, *y), order) << a << " vs " << b;
        // Swapping the two has to turn the sign, and equal versions have to stay at 0.
        EXPECT_EQ(compare_versions(*y, *x), -order) << b << " vs " << a;
    }
}

TEST(Versions, RefusesWhatIsNotAVersion) {
    // A leading zero is refused in the main numbers ("01.2.3") and in the pre-release
    // ("1.2.3-01"). The last text has a number above 18446744073709551615, the largest that 64
    // bits hold, and must be refused rather than wrap round.
    for (const char* text :
         {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-a..b", "1.2.3-01",
          "1.2.3+", "-1.2.3", "1.2.3 ", "../1.2.3", "1.2.3/x", "99999999999999999999.0.0"})
        EXPECT_FALSE(parse_version(text)) << '"' << text << '"';
    // The leading v and the build part are dropped from the text, while the pre-release stays.
    EXPECT_EQ(parse_version("v1.2.3-rc.1+sha.5")->text(), "1.2.3-rc.1");
}

TEST(DateTimes, AcceptsRfc3339Only) {
    // Small letters and a space instead of T are allowed, as is second 60 for a leap second. 2024
    // is a leap year, so 29 February exists.
    for (const char* good :
         {"2026-12-14T09:30:00Z", "2026-12-14T09:30:00.123456Z", "2026-12-14t09:30:00z",
          "2026-12-14 09:30:00+02:00", "2024-02-29T23:59:60-11:30"})
        EXPECT_TRUE(is_date_time(good)) << good;
    // Here the calendar is checked as well as the form: 2025 has no 29 February, and there is no
    // month 13 or hour 24. A zone is required, its hours need two digits, and a dot needs digits
    // after it.
    for (const char* bad :
         {"", "2026-12-14", "2026-12-14T09:30:00", "2026-13-01T00:00:00Z", "2025-02-29T00:00:00Z",
          "2026-12-14T24:00:00Z", "2026-12-14T09:30Z", "14.12.2026 09:30", "2026-12-14T09:30:00.Z",
          "2026-12-14T09:30:00+2:00", "2026-12-14T09:30:00Z trailing"})
        EXPECT_FALSE(is_date_time(bad)) << bad;
}

struct ManifestCase {
    const char* name;
    const char* json;
    const char* error;         // empty: no error
    // The defaults let a case that expects an error or no offer leave out the last fields.
    const char* offered = "";  // empty: nothing offered
    const char* url = "";
};

TEST(Manifest, ReadsWhatItMustAndOffersOnlyNewerVersions) {
    // These are read for linux-x86_64 with 0.2.1 running. An entry for the target comes before the
    // top level, which serves when there is none. The case with 0.1.0 and no url is an error
    // although nothing would be offered, so the fields are checked whether or not the version is
    // newer.
    const ManifestCase cases[] = {
        {"platform entry",
         R"({"version":"0.3.0","notes":"n","pub_date":"2026-12-01T10:00:00Z","platforms":{
             "linux-x86_64":{"url":"https://x/linux.tar.gz","signature":"c2ln"},
             "windows-x86_64":{"url":"https://x/win.msi","signature":"c2ln"}}})",
         "", "0.3.0", "https://x/linux.tar.gz"},
        {"top level for a one-target manifest",
         R"({"version":"0.3.0","url":"https://x/one.tar.gz","signature":"c2ln"})", "", "0.3.0",
         "https://x/one.tar.gz"},
        {"platforms without this target falls back to the top level",
         R"({"version":"0.3.0","url":"https://x/one.tar.gz","signature":"c2ln",
             "platforms":{"darwin-aarch64":{"url":"https://x/mac","signature":"c2ln"}}})",
         "", "0.3.0", "https://x/one.tar.gz"},
        {"equal version", R"({"version":"0.2.1","url":"https://x/a","signature":"c2ln"})", ""},
        {"older version", R"({"version":"0.2.0","url":"https://x/a","signature":"c2ln"})", ""},
        {"newer by number, older by text",
         R"({"version":"0.10.0","url":"https://x/a","signature":"c2ln"})", "", "0.10.0",
         "https://x/a"},
        {"pre-release of the running version",
         R"({"version":"0.2.1-rc.1","url":"https://x/a","signature":"c2ln"})", ""},
        {"missing url", R"({"version":"0.3.0","platforms":{"linux-x86_64":{"signature":"c2ln"}}})",
         "The update manifest has no url for linux-x86_64."},
        {"missing signature",
         R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"https://x/a"}}})",
         "The update manifest has no signature for linux-x86_64."},
        {"missing url even when not newer", R"({"version":"0.1.0","signature":"c2ln"})",
         "The update manifest has no url for linux-x86_64."},
        {"bad pub_date",
         R"({"version":"0.3.0","pub_date":"yesterday","url":"https://x/a","signature":"c2ln"})",
         "The update manifest's pub_date \"yesterday\" is not a date and time."},
        {"no version", R"({"url":"https://x/a","signature":"c2ln"})",
         "The update manifest has no version."},
        {"version not a version", R"({"version":"latest","url":"https://x/a","signature":"s"})",
         "The update manifest's version \"latest\" is not a version."},
        {"version of another type", R"({"version":3,"url":"https://x/a","signature":"s"})",
         "The update manifest's version is not a text."},
        {"package over plain http", R"({"version":"0.3.0","url":"http://x/a","signature":"s"})",
         "The update package's address is not an https address: http://x/a"},
        {"not JSON", "<html>", "The update manifest is not valid JSON."},
        {"not an object", "[1]", "The update manifest is not a JSON object."},
    };
    for (const ManifestCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = read_manifest(c.json, "linux-x86_64", "0.2.1");
        // Looks at the first character: an empty text is a lone zero and counts as false.
        if (*c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.error);
            continue;
        }
        ASSERT_TRUE(result) << result.error();
        if (!*c.offered) {
            // The outer result says that the manifest was read, the inner one whether it offers
            // anything; an equal or older version gives a success with nothing inside.
            EXPECT_FALSE(*result);
            continue;
        }
        ASSERT_TRUE(*result);
        EXPECT_EQ((*result)->version, c.offered);
        EXPECT_EQ((*result)->current_version, "0.2.1");
        EXPECT_EQ((*result)->url, c.url);
        // The same signature text stands in each case that offers an update, so it needs no field
        // of its own.
        EXPECT_EQ((*result)->signature, "c2ln");
    }
}

TEST(Manifest, CarriesNotesAndDate) {
    auto result = read_manifest(
        R"({"version":"0.3.0","notes":"Faster.","pub_date":"2026-12-01T10:00:00+01:00",
            "url":"https://x/a","signature":"c2ln"})",
        "linux-x86_64", "0.2.1");
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->notes, "Faster.");
    // The date comes back as it was written, with its offset, and is not converted to UTC.
    EXPECT_EQ((*result)->date, "2026-12-01T10:00:00+01:00");
}

// The size bounds the download; a manifest cannot lift the bound past the limit.
TEST(Manifest, TakesThePackageSizeUpToTheLimit) {
    struct Case {
        const char* name;
        std::string json;
        // Empty both for a size that is not given and for the cases that expect an error; the
        // error field tells them apart.
        std::optional<std::uint64_t> size;
        std::string error;  // empty: no error
    };
    // Puts the size in as raw JSON text, so a case can hold a number too large for a C++ integer,
    // or something that is no number.
    const auto entry = [](std::string size) {
        return R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"https://x/a",)"
               R"("signature":"c2ln","size":)" +
               size + "}}}";
    };
    const std::string not_bytes =
        "The update manifest's size for linux-x86_64 is not a number of bytes.";
    // The limit itself is accepted and one byte more is not. 18446744073709551615 still fits 64
    // bits and is therefore over the limit; one more does not fit and is no number of bytes. Null
    // counts as not given, but zero is refused.
    const Case cases[] = {
        {"in the platform entry", entry("4242"), 4242, ""},
        {"at the top level",
         R"({"version":"0.3.0","url":"https://x/a","signature":"c2ln","size":17})", 17, ""},
        {"not given", R"({"version":"0.3.0","url":"https://x/a","signature":"c2ln"})", std::nullopt,
         ""},
        {"null", entry("null"), std::nullopt, ""},
        {"exactly the limit", entry(std::to_string(kPackageSizeLimit)), kPackageSizeLimit, ""},
        {"over the limit", entry(std::to_string(kPackageSizeLimit + 1)), std::nullopt,
         "The update manifest's size for linux-x86_64 is over the limit of 512 MiB."},
        {"far over the limit", entry("18446744073709551615"), std::nullopt,
         "The update manifest's size for linux-x86_64 is over the limit of 512 MiB."},
        {"beyond 64 bits", entry("18446744073709551616"), std::nullopt, not_bytes},
        {"zero", entry("0"), std::nullopt, not_bytes},
        {"negative", entry("-5"), std::nullopt, not_bytes},
        {"fraction", entry("4.5"), std::nullopt, not_bytes},
        {"text", entry(R"("4242")"), std::nullopt, not_bytes},
        {"object", entry("{}"), std::nullopt, not_bytes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = read_manifest(c.json, "linux-x86_64", "0.2.1");
        if (!c.error.empty()) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.error);
            continue;
        }
        // Picks the message by the outer result, because error() may be read only when the reading
        // failed.
        ASSERT_TRUE(result && *result) << (result ? "nothing offered" : result.error());
        EXPECT_EQ((*result)->size, c.size);
    }
}

}  // namespace
}  // namespace talvio
