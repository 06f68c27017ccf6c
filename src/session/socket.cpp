#include "session/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace talvio {

namespace {

std::string system_text(int error) {
    return std::strerror(error);
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Socket::~Socket() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<Socket, std::string> Socket::connect_loopback(std::uint16_t port) {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return std::unexpected(system_text(errno));
    sockaddr_in address = loopback(port);
    while (::connect(socket.fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINTR) return std::unexpected(system_text(errno));
    }
    return socket;
}

std::expected<Socket, std::string> Socket::duplicate() const {
    int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::unexpected(system_text(errno));
    return Socket(copy);
}

namespace {

std::expected<void, std::string> set_timeout(int fd, int option,
                                             std::chrono::milliseconds timeout) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0)
        return std::unexpected(system_text(errno));
    return {};
}

}  // namespace

std::expected<void, std::string> Socket::set_receive_timeout(std::chrono::milliseconds timeout) {
    return set_timeout(fd_, SO_RCVTIMEO, timeout);
}

std::expected<void, std::string> Socket::set_send_timeout(std::chrono::milliseconds timeout) {
    return set_timeout(fd_, SO_SNDTIMEO, timeout);
}

void Socket::set_no_delay() {
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void Socket::shutdown_both() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

std::expected<std::size_t, std::string> Socket::read_some(std::span<std::uint8_t> into) {
    while (true) {
        ssize_t got = ::recv(fd_, into.data(), into.size(), 0);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return std::unexpected(system_text(errno));
    }
}

std::expected<void, std::string> Socket::read_exact(std::span<std::uint8_t> into) {
    while (!into.empty()) {
        auto got = read_some(into);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return std::unexpected("failed to fill whole buffer");
        into = into.subspan(*got);
    }
    return {};
}

std::expected<void, std::string> Socket::write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return std::unexpected(std::string(kTimedOut));
            return std::unexpected(system_text(errno));
        }
        if (sent == 0) return std::unexpected("failed to write whole buffer");
        bytes = bytes.subspan(static_cast<std::size_t>(sent));
    }
    return {};
}

std::expected<std::uint16_t, std::string> pick_free_port() {
    Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.valid()) return std::unexpected(system_text(errno));
    sockaddr_in address = loopback(0);
    if (::bind(listener.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.fd(), 128) != 0)
        return std::unexpected(system_text(errno));
    socklen_t length = sizeof address;
    if (::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::unexpected(system_text(errno));
    return ntohs(address.sin_port);
}

std::expected<void, std::string> BufferedReader::read_exact(std::span<std::uint8_t> into) {
    while (!into.empty()) {
        if (begin_ < end_) {
            std::size_t n = std::min(into.size(), end_ - begin_);
            std::memcpy(into.data(), buffer_.data() + begin_, n);
            begin_ += n;
            into = into.subspan(n);
            continue;
        }
        // Large reads go straight into the caller's memory, as a buffer would only copy them.
        if (into.size() >= buffer_.size()) {
            auto got = socket_.read_some(into);
            if (!got) return std::unexpected(got.error());
            if (*got == 0) return std::unexpected("failed to fill whole buffer");
            into = into.subspan(*got);
            continue;
        }
        auto got = socket_.read_some(buffer_);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return std::unexpected("failed to fill whole buffer");
        begin_ = 0;
        end_ = *got;
    }
    return {};
}

std::expected<void, std::string> BufferedReader::read_append(std::vector<std::uint8_t>& into,
                                                             std::size_t count) {
    // Steps double, so a large message costs a few reallocations and at most twice what came.
    std::size_t step = std::max<std::size_t>(buffer_.size(), 64 * 1024);
    while (count > 0) {
        std::size_t n = std::min(count, step);
        std::size_t at = into.size();
        into.resize(at + n);
        if (auto got = read_exact(std::span(into).subspan(at)); !got) return got;
        count -= n;
        step *= 2;
    }
    return {};
}

}  // namespace talvio
