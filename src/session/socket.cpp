/*
 * Wraps TCP sockets on Windows and POSIX systems in one owning class, connects them to this
 * machine only, and adds a buffered reader. Small helpers hide most of the system differences:
 * opening, closing, error codes and their text. A Socket closes its descriptor when destroyed or
 * overwritten, while a duplicate has a descriptor of its own for the same connection. read_some
 * reports the end of the stream as zero bytes, which the exact reads turn into an error.
 */
#include "session/socket.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace talvio {

namespace {

#ifdef _WIN32

std::string system_text(int error) {
    char* text = nullptr;
    // The system allocates the buffer and stores its address in `text`, so LocalFree must release
    // it. For a code it does not know, `text` stays null and the number is shown instead;
    // LocalFree accepts null.
    FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string out = text ? text : "unknown error " + std::to_string(error);
    LocalFree(text);
    // Without the line end and full stop, as the text goes into a sentence of ours.
    while (!out.empty() &&
           (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    return out;
}

int last_error() {
    return WSAGetLastError();
}

// Winsock wants to be started once per process before any socket is made.
bool winsock_ready() {
    // A local static is initialised once even if several threads arrive together, so the startup
    // runs a single time and its result, good or bad, is kept.
    static bool ready = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

NativeSocket open_tcp() {
    if (!winsock_ready()) return kNoSocket;
    // Without the no-inherit flag a child process could hold a copy of the socket and keep the
    // connection open after we close ours.
    return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

void close_socket(NativeSocket socket) {
    ::closesocket(socket);
}

constexpr int kInterrupted = WSAEINTR;

#else

std::string system_text(int error) {
    return std::strerror(error);
}

int last_error() {
    return errno;
}

NativeSocket open_tcp() {
    // Close-on-exec is set in the same call, so a process started by another thread at that moment
    // cannot inherit the socket.
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

void close_socket(NativeSocket socket) {
    ::close(socket);
}

constexpr int kInterrupted = EINTR;

#endif

// Port and address are stored in network byte order. Port 0 asks the system to choose one when
// binding.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

// Takes the bare handle, so a caller needs no access to the Socket that owns it. The descriptor
// stays open, and the result is ignored because the connection may already be down.
void shutdown_socket(NativeSocket socket) {
#ifdef _WIN32
    ::shutdown(socket, SD_BOTH);
#else
    ::shutdown(socket, SHUT_RDWR);
#endif
}

// The source is left with kNoSocket, so its destructor closes nothing.
Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, kNoSocket)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
    // Moving a socket onto itself would otherwise close the descriptor and then keep its dead
    // number.
    if (this != &other) {
        if (valid()) close_socket(fd_);
        fd_ = std::exchange(other.fd_, kNoSocket);
    }
    return *this;
}

Socket::~Socket() {
    if (valid()) close_socket(fd_);
}

std::expected<Socket, std::string> Socket::connect_loopback(std::uint16_t port) {
    Socket socket(open_tcp());
    if (!socket.valid()) return std::unexpected(system_text(last_error()));
    sockaddr_in address = loopback(port);
    while (::connect(socket.fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (last_error() != kInterrupted) return std::unexpected(system_text(last_error()));
    }
    return socket;
}

std::expected<Socket, std::string> Socket::duplicate() const {
#ifdef _WIN32
    // A second SOCKET for the same connection: shutting it down wakes a reader of the first.
    WSAPROTOCOL_INFOW info;
    // The copy is for our own process, hence our own process id; the next call takes the family,
    // type and protocol from `info`.
    if (::WSADuplicateSocketW(fd_, GetCurrentProcessId(), &info) != 0)
        return std::unexpected(system_text(last_error()));
    Socket copy(::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                             WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
    if (!copy.valid()) return std::unexpected(system_text(last_error()));
    return copy;
#else
    // Takes the lowest free descriptor and marks it close-on-exec at once, a flag that a plain dup
    // would not carry over.
    int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::unexpected(system_text(errno));
    return Socket(copy);
#endif
}

namespace {

std::expected<void, std::string> set_timeout(NativeSocket fd, int option,
                                             std::chrono::milliseconds timeout) {
#ifdef _WIN32
    // Windows takes the timeout as a plain number of milliseconds.
    DWORD value = static_cast<DWORD>(timeout.count());
    if (::setsockopt(fd, SOL_SOCKET, option, reinterpret_cast<const char*>(&value), sizeof value) !=
        0)
        return std::unexpected(system_text(last_error()));
#else
    timeval value{};
    // Split into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs. A timeout of zero
    // means waiting without limit.
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0)
        return std::unexpected(system_text(errno));
#endif
    return {};
}

}  // namespace

std::expected<void, std::string> Socket::set_receive_timeout(std::chrono::milliseconds timeout) {
    return set_timeout(fd_, SO_RCVTIMEO, timeout);
}

std::expected<void, std::string> Socket::set_send_timeout(std::chrono::milliseconds timeout) {
    return set_timeout(fd_, SO_SNDTIMEO, timeout);
}

// Small messages then go out at once instead of waiting to be joined with later ones. A failure
// costs only some delay, so it is ignored.
void Socket::set_no_delay() {
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

void Socket::shutdown_both() {
    if (valid()) shutdown_socket(fd_);
}

std::expected<std::size_t, std::string> Socket::read_some(std::span<std::uint8_t> into) {
    while (true) {
#ifdef _WIN32
        // recv takes an int here, so one call asks for at most 1 GiB; the count returned tells the
        // caller how much came.
        int size = static_cast<int>(std::min<std::size_t>(into.size(), 1 << 30));
        int got = ::recv(fd_, reinterpret_cast<char*>(into.data()), size, 0);
        if (got >= 0) return static_cast<std::size_t>(got);
        // A connection shut down on our side while this read waited ends the stream.
        if (last_error() == WSAESHUTDOWN) return 0;
#else
        ssize_t got = ::recv(fd_, into.data(), into.size(), 0);
        if (got >= 0) return static_cast<std::size_t>(got);
#endif
        // Only an interrupted call is repeated. An expired receive timeout comes back as an error
        // like any other.
        if (last_error() != kInterrupted) return std::unexpected(system_text(last_error()));
    }
}

// Each round drops the filled part from the front of the span: with 12 bytes wanted and 5
// received, 7 remain. An empty span succeeds without touching the socket. After an error, the
// bytes already taken are gone from the stream.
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
#ifdef _WIN32
        int size = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30));
        int sent = ::send(fd_, reinterpret_cast<const char*>(bytes.data()), size, 0);
        if (sent < 0) {
            // An expired send timeout shows up as this code on Windows and as EAGAIN elsewhere.
            // Both become kTimedOut, which Session::send_control compares against to word its
            // message.
            if (last_error() == WSAETIMEDOUT) return std::unexpected(std::string(kTimedOut));
            return std::unexpected(system_text(last_error()));
        }
#else
        // Without MSG_NOSIGNAL, writing to a connection the other side has closed would raise
        // SIGPIPE, which ends the process by default.
        ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return std::unexpected(std::string(kTimedOut));
            return std::unexpected(system_text(errno));
        }
#endif
        if (sent == 0) return std::unexpected("failed to write whole buffer");
        // One send may take only part of the bytes. The send timeout therefore applies to each
        // call, not to the whole message, and an error can follow a partly sent message.
        bytes = bytes.subspan(static_cast<std::size_t>(sent));
    }
    return {};
}

// Binds to port 0, so the system picks a free port, and reads the number back with getsockname.
// The listener closes on return, which frees the port for the caller but does not reserve it.
std::expected<std::uint16_t, std::string> pick_free_port() {
    Socket listener(open_tcp());
    if (!listener.valid()) return std::unexpected(system_text(last_error()));
    sockaddr_in address = loopback(0);
    if (::bind(listener.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.fd(), 128) != 0)
        return std::unexpected(system_text(last_error()));
    socklen_t length = sizeof address;
    if (::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::unexpected(system_text(last_error()));
    return ntohs(address.sin_port);
}

// The unread bytes lie between `begin_` and `end_`. For a 12-byte read with 5 bytes left, those 5
// are copied, the buffer is refilled with whatever has arrived, and the other 7 come from there.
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
            // Reached only when the buffer has been used up, so reading past it cannot put bytes
            // out of order.
            auto got = socket_.read_some(into);
            if (!got) return std::unexpected(got.error());
            if (*got == 0) return std::unexpected("failed to fill whole buffer");
            into = into.subspan(*got);
            continue;
        }
        auto got = socket_.read_some(buffer_);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return std::unexpected("failed to fill whole buffer");
        // Set only after a successful read, so a failed one leaves the buffer empty rather than
        // offering old bytes again.
        begin_ = 0;
        end_ = *got;
    }
    return {};
}

// Grows `into` as the data arrives instead of trusting `count` up front. With a 1 MiB buffer, 5
// MiB is read in steps of 1, 2 and 2 MiB.
std::expected<void, std::string> BufferedReader::read_append(std::vector<std::uint8_t>& into,
                                                             std::size_t count) {
    // Steps double, so a large message costs a few reallocations and at most twice what came.
    std::size_t step = std::max<std::size_t>(buffer_.size(), 64 * 1024);
    while (count > 0) {
        std::size_t n = std::min(count, step);
        std::size_t at = into.size();
        // May move the vector, so spans taken earlier become invalid. If the read then fails, the
        // new tail stays in place only partly filled, and the caller must discard it.
        into.resize(at + n);
        if (auto got = read_exact(std::span(into).subspan(at)); !got) return got;
        count -= n;
        step *= 2;
    }
    return {};
}

}  // namespace talvio
