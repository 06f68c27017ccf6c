/*
 * Wraps Linux stream sockets so that failures come back as errno values and descriptors are owned
 * by UniqueFd. The public listen and connect functions for Unix sockets share unix_listen and
 * unix_connect, which get the address and its exact length from unix_address. Timed operations
 * turn their limit into a fixed point on the steady clock and wait through wait_readable.
 * Interrupted connects, polls, reads and writes are retried.
 */
#include "net/sockets.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace talvio::phone_sim {
namespace {

using Clock = std::chrono::steady_clock;

// SOCK_CLOEXEC keeps the descriptor from leaking into programs this process starts.
std::expected<UniqueFd, int> new_socket(int domain) {
    int fd = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno);
    return UniqueFd(fd);
}

// sun_path with a leading zero byte names an abstract socket; its length counts exactly.
std::expected<std::pair<sockaddr_un, socklen_t>, int> unix_address(std::string_view name,
                                                                   bool abstract) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::size_t offset = abstract ? 1 : 0;
    // With the 108-byte sun_path of Linux, a path may have 107 bytes, leaving room for its ending
    // zero, and an abstract name 106.
    if (name.size() + offset >= sizeof address.sun_path) return std::unexpected(ENAMETOOLONG);
    std::memcpy(address.sun_path + offset, name.data(), name.size());
    // Linux puts sun_path at offset 2. The abstract name "abc" gives 2 + 1 + 3 = 6, and the path
    // "/a" gives 2 + 2 + 1 = 5 with its ending zero. Too large a length would make trailing zeros
    // part of an abstract name, and peers would not find it.
    auto length = offsetof(sockaddr_un, sun_path) + offset + name.size() + (abstract ? 0 : 1);
    return std::pair{address, static_cast<socklen_t>(length)};
}

std::expected<UniqueFd, int> unix_listen(std::string_view name, bool abstract, int backlog) {
    auto address = unix_address(name, abstract);
    if (!address) return std::unexpected(address.error());
    auto fd = new_socket(AF_UNIX);
    if (!fd) return fd;
    if (::bind(fd->get(), reinterpret_cast<sockaddr*>(&address->first), address->second) != 0 ||
        ::listen(fd->get(), backlog) != 0)
        return std::unexpected(errno);
    return fd;
}

// With `wait` false the socket is non-blocking just for the connect, so a full backlog gives
// EAGAIN instead of a wait.
std::expected<UniqueFd, int> unix_connect(std::string_view name, bool abstract, bool wait = true) {
    auto address = unix_address(name, abstract);
    if (!address) return std::unexpected(address.error());
    auto fd = new_socket(AF_UNIX);
    if (!fd) return fd;
    if (!wait) ::fcntl(fd->get(), F_SETFL, O_NONBLOCK);
    while (::connect(fd->get(), reinterpret_cast<sockaddr*>(&address->first), address->second) !=
           0) {
        if (errno != EINTR) return std::unexpected(errno);
    }
    // Back to blocking mode, since callers read and write this socket with loops that do not
    // expect EAGAIN.
    if (!wait) ::fcntl(fd->get(), F_SETFL, 0);
    return fd;
}

// Waits until fd is readable or the deadline passes; false on timeout.
bool wait_readable(int fd, Clock::time_point until) {
    for (;;) {
        // Worked out again on each pass, so a signal that interrupts poll does not extend the
        // total wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        pollfd entry{fd, POLLIN, 0};
        // Clamped at zero because poll takes a negative timeout as waiting forever.
        int ready = ::poll(&entry, 1, static_cast<int>(std::max<long>(0, left.count())));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return true;  // let the read report the error
    }
}

}  // namespace

std::expected<UniqueFd, int> listen_tcp_loopback(int port) {
    auto fd = new_socket(AF_INET);
    if (!fd) return fd;
    int on = 1;
    // Like adb: a port left in TIME_WAIT by an earlier session can be forwarded again at once.
    ::setsockopt(fd->get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd->get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd->get(), 128) != 0)
        return std::unexpected(errno);
    return fd;
}

// Finds the port the system picked after listening on port 0. Returns 0 when the address cannot be
// read; ntohs is needed because the port is stored in network byte order.
int local_port(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
    return ntohs(address.sin_port);
}

std::expected<UniqueFd, int> listen_abstract(std::string_view name, int backlog) {
    return unix_listen(name, true, backlog);
}

std::expected<UniqueFd, int> connect_abstract(std::string_view name) {
    return unix_connect(name, true);
}

std::expected<UniqueFd, int> connect_abstract_now(std::string_view name) {
    return unix_connect(name, true, false);
}

std::expected<UniqueFd, int> listen_unix_path(const std::filesystem::path& path) {
    return unix_listen(path.native(), false, 16);
}

std::expected<UniqueFd, int> connect_unix_path(const std::filesystem::path& path) {
    return unix_connect(path.native(), false);
}

std::expected<std::optional<UniqueFd>, int> accept_within(int listener,
                                                          std::chrono::milliseconds wait) {
    if (!wait_readable(listener, Clock::now() + wait)) return std::optional<UniqueFd>();
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        // These mean there is no connection to take right now, for instance because the client
        // gave up before accept. They count as a quiet interval so the caller can keep serving.
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED)
            return std::optional<UniqueFd>();
        return std::unexpected(errno);
    }
    return std::optional<UniqueFd>(UniqueFd(fd));
}

// One send may take only part of the data, so the loop moves on by what was accepted. If 10 bytes
// are given and 4 go out, the next pass sends the remaining 6. A size of zero succeeds without a
// call.
bool write_all(int fd, const void* data, std::size_t size) {
    auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
        // send works only on sockets; for a pipe or a file it fails with ENOTSOCK, and plain write
        // takes over.
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool read_exact(int fd, void* data, std::size_t size) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::read(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the stream ended before `size` bytes arrived. The buffer may then be partly
        // filled.
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads a byte at a time so that nothing after the newline is taken from the descriptor. The
// deadline covers the whole line, not each byte, and a partial line is dropped on timeout or end.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds deadline) {
    auto until = Clock::now() + deadline;
    std::string line;
    for (;;) {
        if (!wait_readable(fd, until)) return std::nullopt;
        char c = 0;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
}

bool peer_gone(int fd) {
    pollfd entry{fd, POLLIN | POLLRDHUP, 0};
    // No event within a zero timeout means the connection is open and merely quiet.
    if (::poll(&entry, 1, 0) <= 0) return false;
    if (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    char c;
    // Peeking leaves pending data for the real reader. Zero bytes means an orderly close; EAGAIN
    // and EINTR say nothing about the peer, so they do not count as gone.
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
}

}  // namespace talvio::phone_sim
