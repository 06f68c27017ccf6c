/*
 * Writes a file through a memory buffer that gathers small writes, and lets bytes already in the
 * file be overwritten at an offset. Small platform wrappers give Windows and POSIX the same calls,
 * with a negative result and errno on failure, and the class loops over them until all bytes are
 * out. The first error is kept in failure_ and checked before further writing. A caller ends with
 * sync_and_close, because destroying the object drops whatever is still in the buffer.
 */
#include "recorder/buffered_file.hpp"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace talvio {

namespace {

#ifdef _WIN32

int open_for_writing(const std::filesystem::path& path) {
    // Binary mode keeps the C runtime from turning each 0A byte into 0D 0A, which would corrupt
    // the data and shift every offset.
    return ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                    _S_IREAD | _S_IWRITE);
}

long long write_some(int fd, const std::uint8_t* data, std::size_t size) {
    // _write takes a 32-bit count, so one call is capped at 1 GiB; the callers' loops write the
    // rest.
    return ::_write(fd, data, static_cast<unsigned>(std::min<std::size_t>(size, 1 << 30)));
}

// The C runtime has no pwrite: write at the offset, then put the position back where the next
// buffered write expects it.
long long write_some_at(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
    long long position = ::_lseeki64(fd, 0, SEEK_CUR);
    if (position < 0 || ::_lseeki64(fd, static_cast<long long>(offset), SEEK_SET) < 0) return -1;
    long long put = write_some(fd, data, size);
    // The seek below may change errno, so the write's own error is saved first and restored for
    // the caller.
    int error = errno;
    // A write that succeeded still counts as failed when the position is lost, since the next
    // buffered write would land in the wrong place.
    if (::_lseeki64(fd, position, SEEK_SET) < 0 && put >= 0) return -1;
    errno = error;
    return put;
}

int sync_file(int fd) {
    return ::_commit(fd);
}

int close_file(int fd) {
    return ::_close(fd);
}

#else

int open_for_writing(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

ssize_t write_some(int fd, const std::uint8_t* data, std::size_t size) {
    return ::write(fd, data, size);
}

ssize_t write_some_at(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
    // pwrite leaves the file position alone, so buffered writes continue where they were.
    return ::pwrite(fd, data, size, static_cast<off_t>(offset));
}

int sync_file(int fd) {
    return ::fsync(fd);
}

int close_file(int fd) {
    return ::close(fd);
}

#endif

}  // namespace

std::expected<BufferedFile, std::string> BufferedFile::create(const std::filesystem::path& path,
                                                              std::size_t buffer_size) {
    int fd = open_for_writing(path);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    // A buffer of at least one byte lets write_zeros make progress; with none its loop would never
    // end.
    return BufferedFile(fd, std::max<std::size_t>(buffer_size, 1));
}

BufferedFile::BufferedFile(int fd, std::size_t buffer_size) : fd_(fd), buffer_(buffer_size) {}

// The source gives up its descriptor, so only one of the two objects closes the file.
BufferedFile::BufferedFile(BufferedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      used_(std::exchange(other.used_, 0)),
      failure_(std::move(other.failure_)) {}

BufferedFile& BufferedFile::operator=(BufferedFile&& other) noexcept {
    if (this != &other) {
        // The file held so far is closed first, and its unflushed bytes are dropped.
        close_quietly();
        fd_ = std::exchange(other.fd_, -1);
        buffer_ = std::move(other.buffer_);
        used_ = std::exchange(other.used_, 0);
        failure_ = std::move(other.failure_);
    }
    return *this;
}

BufferedFile::~BufferedFile() {
    close_quietly();
}

void BufferedFile::close_quietly() {
    if (fd_ >= 0) close_file(fd_);
    fd_ = -1;
}

std::expected<void, std::string> BufferedFile::fail(int error) {
    // Only the first error is stored; later ones would be mere consequences of it.
    if (failure_.empty()) failure_ = std::strerror(error);
    return std::unexpected(failure_);
}

// The system may take fewer bytes than asked, so the loop goes on with the rest. An interrupted
// call is repeated, and a write of zero bytes becomes an I/O error instead of an endless loop.
std::expected<void, std::string> BufferedFile::write_through(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        auto n = write_some(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (n == 0) return fail(EIO);
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, std::string> BufferedFile::write(std::span<const std::uint8_t> bytes) {
    if (!failure_.empty()) return std::unexpected(failure_);
    if (fd_ < 0) return fail(EBADF);
    // used_ never exceeds the buffer's size, so the subtraction cannot wrap. With a buffer of 8
    // and 6 used, 2 bytes are copied, 5 cause a flush and are then buffered, and 8 are written
    // directly after the flush.
    if (bytes.size() <= buffer_.size() - used_) {
        std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
        used_ += bytes.size();
        return {};
    }
    if (auto flushed = flush(); !flushed) return flushed;
    // What does not fit the empty buffer goes straight to the file, unsplit.
    if (bytes.size() >= buffer_.size()) return write_through(bytes);
    std::memcpy(buffer_.data(), bytes.data(), bytes.size());
    used_ = bytes.size();
    return {};
}

// Zeros are laid down in the buffer piece by piece, so a long stretch needs no memory of its own.
std::expected<void, std::string> BufferedFile::write_zeros(std::uint64_t count) {
    while (count > 0) {
        if (!failure_.empty()) return std::unexpected(failure_);
        if (used_ == buffer_.size())
            if (auto flushed = flush(); !flushed) return flushed;
        std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(count, buffer_.size() - used_));
        std::memset(buffer_.data() + used_, 0, n);
        used_ += n;
        count -= n;
    }
    return {};
}

std::expected<void, std::string> BufferedFile::flush() {
    if (!failure_.empty()) return std::unexpected(failure_);
    if (fd_ < 0) return fail(EBADF);
    auto written = write_through(std::span(buffer_).first(used_));
    // The buffer is emptied even after a failure; the stored error then keeps later writes from
    // going ahead.
    used_ = 0;
    return written;
}

std::expected<void, std::string> BufferedFile::write_at(std::uint64_t offset,
                                                        std::span<const std::uint8_t> bytes) {
    if (!failure_.empty()) return std::unexpected(failure_);
    if (fd_ < 0) return fail(EBADF);
    while (!bytes.empty()) {
        // This goes past the buffer: bytes still waiting there for the same offset would later
        // overwrite these.
        auto n = write_some_at(fd_, bytes.data(), bytes.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (n == 0) return fail(EIO);
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

std::expected<void, std::string> BufferedFile::sync_and_close() {
    std::expected<void, std::string> result = flush();
    if (result && sync_file(fd_) != 0) result = fail(errno);
    // The descriptor is cleared before the close result is known, so the destructor cannot close
    // it again. A close error is reported only when nothing failed earlier.
    if (fd_ >= 0 && close_file(std::exchange(fd_, -1)) != 0 && result) result = fail(errno);
    return result;
}

}  // namespace talvio
