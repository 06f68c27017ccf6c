#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "update/download_bound.hpp"

namespace talvio {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// One download as the server delivers it: an announced length (or none), chunks, the end.
struct Delivery {
    const char* name;
    std::optional<std::uint64_t> size;  // the manifest's
    std::optional<std::uint64_t> announced;
    std::vector<std::uint64_t> chunks;
    std::string error;           // empty: the download is taken
    std::size_t refused_at = 0;  // the chunk refused; chunks.size() when refused at the end
};

// Feeds the delivery and tells where it was refused, and why.
std::pair<std::size_t, std::string> deliver(const Delivery& d) {
    DownloadBound bound(d.size);
    if (d.announced)
        if (auto fits = bound.announced(*d.announced); !fits) return {0, fits.error()};
    for (std::size_t i = 0; i < d.chunks.size(); ++i)
        if (auto fits = bound.add(d.chunks[i]); !fits) return {i, fits.error()};
    if (auto complete = bound.finished(); !complete) return {d.chunks.size(), complete.error()};
    return {0, ""};
}

TEST(DownloadBound, HoldsTheDownloadToTheManifestsSizeOrTheLimit) {
    const std::string larger = "The update package is larger than the manifest says (1000 bytes).";
    const std::string smaller =
        "The update package is smaller than the manifest says (1000 bytes).";
    const std::string over_limit = "The update package is larger than 512 MiB.";
    const Delivery deliveries[] = {
        {"exactly the size", 1000, 1000, {600, 400}, ""},
        {"exactly the size, length not announced", 1000, std::nullopt, {1, 998, 1}, ""},
        {"one byte more", 1000, std::nullopt, {600, 400, 1}, larger, 2},
        {"more within one chunk", 1000, std::nullopt, {600, 401}, larger, 1},
        {"announced more", 1000, 1001, {}, larger, 0},
        {"announced less", 1000, 999, {}, smaller, 0},
        {"cut short", 1000, std::nullopt, {600, 399}, smaller, 2},
        {"nothing at all", 1000, std::nullopt, {}, smaller, 0},
        {"no size: up to the limit",
         std::nullopt,
         std::nullopt,
         {kPackageSizeLimit - kMiB, kMiB},
         ""},
        {"no size: past the limit",
         std::nullopt,
         std::nullopt,
         {kPackageSizeLimit - kMiB, kMiB, 1},
         over_limit,
         2},
        {"no size: one huge chunk", std::nullopt, std::nullopt, {UINT64_MAX}, over_limit, 0},
        {"no size: announced past the limit",
         std::nullopt,
         kPackageSizeLimit + 1,
         {},
         over_limit,
         0},
        {"no size: announced the limit", std::nullopt, kPackageSizeLimit, {5}, ""},
        {"no size: empty", std::nullopt, 0, {}, ""},
    };
    for (const Delivery& d : deliveries) {
        SCOPED_TRACE(d.name);
        auto [at, error] = deliver(d);
        EXPECT_EQ(error, d.error);
        if (!d.error.empty()) {
            EXPECT_EQ(at, d.refused_at);
        }
    }
}

TEST(DownloadBound, NamesTimeLimitsPlainly) {
    EXPECT_EQ(duration_text(kDownloadDeadline), "20 min");
    EXPECT_EQ(duration_text(std::chrono::seconds(5)), "5 s");
    EXPECT_EQ(duration_text(std::chrono::seconds(90)), "90 s");
    EXPECT_EQ(duration_text(std::chrono::seconds(120)), "2 min");
}

}  // namespace
}  // namespace talvio
