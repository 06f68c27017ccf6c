#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace talvio {

// A package whose manifest gives no size may be at most this large; a manifest may not give more.
inline constexpr std::uint64_t kPackageSizeLimit = std::uint64_t{512} << 20;

// How long a whole download may take, however steadily the bytes come.
inline constexpr std::chrono::seconds kDownloadDeadline{20 * 60};

// "20 min" or "45 s", for the texts that name a time limit.
std::string duration_text(std::chrono::seconds duration);

// Keeps a download to the size the manifest gives, or to the limit when it gives none, so a
// server cannot fill the disk.
class DownloadBound {
  public:
    explicit DownloadBound(std::optional<std::uint64_t> size) : size_(size) {}

    // The length the server announces before the body: refused when it cannot be right.
    std::expected<void, std::string> announced(std::uint64_t length) const;

    // More bytes arrived; refused as soon as they pass the bound.
    std::expected<void, std::string> add(std::uint64_t bytes);

    // The download ended: a size the manifest gives must have been met exactly.
    std::expected<void, std::string> finished() const;

    // What the progress display can count towards: the manifest's size, if it gives one.
    std::optional<std::uint64_t> expected_size() const { return size_; }

  private:
    std::string too_large() const;

    std::uint64_t bound() const { return size_ ? *size_ : kPackageSizeLimit; }

    std::optional<std::uint64_t> size_;
    std::uint64_t received_ = 0;
};

}  // namespace talvio
