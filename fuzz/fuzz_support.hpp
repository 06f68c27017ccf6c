#pragma once

// Helpers shared by the fuzz targets: property checks that stop the run, and a local connection
// that plays the phone's end of a stream.

#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <thread>

#include "session/socket.hpp"

// A property of the parser's result that does not hold is a finding like a crash: say which and
// abort, so libFuzzer keeps the input.
#define FUZZ_CHECK(condition)                                                                     \
    do {                                                                                          \
        if (!(condition)) {                                                                       \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                         \
        }                                                                                         \
    } while (0)

namespace talvio::fuzz {

// The largest frames the bridge takes from the page; a target refuses larger inputs as it does.
inline constexpr std::size_t kTextFrameLimit = 1024 * 1024;
inline constexpr std::size_t kBinaryFrameLimit = 64 * 1024 * 1024;

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A connection whose far end has sent these bytes and closed: what a reader on the phone's
// stream meets. What does not fit in the connection's buffer at once is written from a thread.
class FedSocket {
  public:
    FedSocket(const std::uint8_t* data, std::size_t size) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
        ours_ = talvio::Socket(fds[0]);
        talvio::Socket phone(fds[1]);
        std::size_t sent = 0;
        while (sent < size) {
            ssize_t n = ::send(fds[1], data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        if (sent == size) return;
        writer_ = std::thread(
            [phone = std::move(phone), rest = std::span(data + sent, size - sent)]() mutable {
                // The reader may stop early and close its end; the write then fails, which is fine.
                (void)phone.write_all(rest);
            });
    }
    FedSocket(const FedSocket&) = delete;
    FedSocket& operator=(const FedSocket&) = delete;
    ~FedSocket() {
        ours_ = talvio::Socket();  // unblocks the writer if the reader stopped early
        if (writer_.joinable()) writer_.join();
    }

    talvio::Socket& socket() { return ours_; }

  private:
    talvio::Socket ours_;
    std::thread writer_;
};

}  // namespace talvio::fuzz
