#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace talvio {

// A file opened for writing behind a buffer of its own. Errors carry the system's text; after
// one, every later call returns that same error, as the file's contents are no longer known.
class BufferedFile {
  public:
    static constexpr std::size_t kBufferSize = 1024 * 1024;

    // Creates the file, or truncates an existing one.
    static std::expected<BufferedFile, std::string> create(const std::filesystem::path& path,
                                                           std::size_t buffer_size = kBufferSize);

    BufferedFile(BufferedFile&& other) noexcept;
    BufferedFile& operator=(BufferedFile&& other) noexcept;
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;
    ~BufferedFile();

    std::expected<void, std::string> write(std::span<const std::uint8_t> bytes);
    std::expected<void, std::string> write_zeros(std::uint64_t count);
    std::expected<void, std::string> flush();
    // Overwrites bytes already in the file; the buffer must have been flushed.
    std::expected<void, std::string> write_at(std::uint64_t offset,
                                              std::span<const std::uint8_t> bytes);
    // Flushes to the disk and closes; the file is closed even when this fails.
    std::expected<void, std::string> sync_and_close();

    const std::string& failure() const { return failure_; }

  private:
    BufferedFile(int fd, std::size_t buffer_size);
    std::expected<void, std::string> fail(int error);
    std::expected<void, std::string> write_through(std::span<const std::uint8_t> bytes);
    void close_quietly();

    int fd_ = -1;
    std::vector<std::uint8_t> buffer_;
    std::size_t used_ = 0;
    std::string failure_;
};

}  // namespace talvio
