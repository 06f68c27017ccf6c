/*
 * Holds a download to its size in three steps: announced before the body, add for each piece,
 * finished at the end. With a size from the manifest the total must match it exactly; without one
 * only the upper limit applies.
 */
#include "update/download_bound.hpp"

#include <fmt/format.h>

namespace talvio {

// Only whole minutes are given as minutes: 1200 s becomes "20 min", but 90 s stays "90 s".
std::string duration_text(std::chrono::seconds duration) {
    const auto seconds = duration.count();
    if (seconds >= 60 && seconds % 60 == 0) return fmt::format("{} min", seconds / 60);
    return fmt::format("{} s", seconds);
}

std::string DownloadBound::too_large() const {
    if (size_)
        return fmt::format("The update package is larger than the manifest says ({} bytes).",
                           *size_);
    return fmt::format("The update package is larger than {} MiB.", kPackageSizeLimit >> 20);
}

std::expected<void, std::string> DownloadBound::announced(std::uint64_t length) const {
    if (size_ && length < *size_)
        return std::unexpected(fmt::format(
            "The update package is smaller than the manifest says ({} bytes).", *size_));
    if (length > bound()) return std::unexpected(too_large());
    return {};
}

std::expected<void, std::string> DownloadBound::add(std::uint64_t bytes) {
    // received_ never exceeds the bound, so the subtraction cannot wrap, whereas adding a huge
    // `bytes` to received_ could. A refused piece is not counted.
    if (bytes > bound() - received_) return std::unexpected(too_large());
    received_ += bytes;
    return {};
}

std::expected<void, std::string> DownloadBound::finished() const {
    if (size_ && received_ != *size_)
        return std::unexpected(fmt::format(
            "The update package is smaller than the manifest says ({} bytes).", *size_));
    return {};
}

}  // namespace talvio
