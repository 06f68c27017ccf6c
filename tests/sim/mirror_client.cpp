/*
 * Plays the computer's end of a mirroring session over loopback TCP. Connection owns one socket:
 * read gathers an exact number of bytes under a deadline, and take turns a short result into an
 * exception, so the handshake and packet code can read field after field without checks.
 * connect_mirror gets the video connection from connect_ready, opens audio and control after it,
 * and only then reads the name and codec. Numbers on the wire are big-endian and pass through the
 * be32 and read_be32 helpers.
 */
#include "mirror_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

namespace talvio::sim_testing {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// A failed connect gives nullopt whatever its cause, so callers can retry; only failing to create
// the socket throws.
std::optional<Connection> Connection::open(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    // Without TCP_NODELAY a control message of a few bytes could be held back to be merged with
    // later ones.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return Connection(fd);
}

Connection::~Connection() {
    if (fd_ >= 0) ::close(fd_);
}

// Leaving -1 behind keeps the source's destructor from closing the descriptor that now belongs
// here.
Connection::Connection(Connection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    // Without this check, assigning a connection to itself would close its own descriptor.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// Polls and reads in turn until `size` bytes are there. On closed or timeout, `out` keeps what had
// arrived, and those bytes are gone from the socket.
Connection::Read Connection::read(std::string& out, std::size_t size, milliseconds deadline) {
    auto until = Clock::now() + deadline;
    out.clear();
    char buffer[65536];
    while (out.size() < size) {
        // Computed anew each round, so bytes that trickle in cannot stretch the deadline.
        auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
        if (left <= 0) return Read::timeout;
        pollfd entry{fd_, POLLIN, 0};
        int ready = ::poll(&entry, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return Read::timeout;
        // Asks for no more than is still missing, which leaves the start of the next message in
        // the socket.
        ssize_t n = ::read(fd_, buffer, std::min(sizeof buffer, size - out.size()));
        if (n < 0 && errno == EINTR) continue;
        // Zero is the peer's orderly end; a read error such as a reset counts as closed too.
        if (n <= 0) return Read::closed;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return Read::ok;
}

std::string Connection::take(std::size_t size, std::string_view what, milliseconds deadline) {
    std::string out;
    switch (read(out, size, deadline)) {
        case Read::ok:
            return out;
        case Read::closed:
            throw std::runtime_error(std::string(what) + ": the connection ended after " +
                                     std::to_string(out.size()) + " bytes");
        case Read::timeout:
            break;
    }
    throw std::runtime_error(std::string(what) + ": timed out");
}

void Connection::write(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the test process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error(std::string("write: ") + std::strerror(errno));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool Connection::wait_closed(milliseconds deadline) {
    auto until = Clock::now() + deadline;
    std::string ignored;
    for (;;) {
        auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
        if (left.count() <= 0) return false;
        // A full megabyte (ok) or a timeout just goes round again, and the check above ends the
        // loop.
        if (read(ignored, 1 << 20, left) == Read::closed) return true;
    }
}

VideoPacket read_video_packet(Connection& video, milliseconds deadline) {
    auto head = video.take(12, "video packet header", deadline);
    std::uint64_t header = read_be64(head);
    VideoPacket packet;
    // The top bit marks a size packet, which has no payload: 80 00 00 00 00 00 02 D0 00 00 06 40
    // means 720 by 1600.
    if (header >> 63) {
        packet.size = true;
        packet.width = static_cast<std::uint32_t>(header & 0xFFFFFFFF);
        packet.height = read_be32(std::string_view(head).substr(8));
        return packet;
    }
    packet.config = (header >> 62) & 1;
    packet.key = (header >> 61) & 1;
    packet.pts = header & ((1ULL << 61) - 1);
    // The deadline applies to header and payload separately, so one call may take up to twice as
    // long.
    packet.payload =
        video.take(read_be32(std::string_view(head).substr(8)), "video payload", deadline);
    return packet;
}

Connection connect_ready(int port, milliseconds deadline) {
    auto until = Clock::now() + deadline;
    while (Clock::now() < until) {
        if (auto connection = Connection::open(port)) {
            std::string ready;
            // An accepted connection proves only that the tunnel listens; the byte proves that a
            // server is behind it.
            if (connection->read(ready, 1, milliseconds(1500)) == Connection::Read::ok)
                return std::move(*connection);
        }
        std::this_thread::sleep_for(milliseconds(100));
    }
    throw std::runtime_error("no ready byte before the deadline");
}

Mirror connect_mirror(int port, bool audio, bool control, milliseconds deadline) {
    Mirror mirror{connect_ready(port, deadline), std::nullopt, std::nullopt, "", 0};
    auto must_open = [port](const char* what) {
        auto connection = Connection::open(port);
        if (!connection) throw std::runtime_error(std::string("cannot open the ") + what);
        return std::move(*connection);
    };
    // Nothing sent here says which connection is which, so the order of opening has to match the
    // server's.
    if (audio) mirror.audio = must_open("audio connection");
    if (control) mirror.control = must_open("control connection");
    auto name = mirror.video.take(64, "device name");
    // The name fills a 64-byte field and ends at the first zero byte; without one, the whole field
    // is kept.
    mirror.name = name.substr(0, name.find('\0'));
    mirror.codec = read_be32(mirror.video.take(4, "codec id"));
    return mirror;
}

std::string be32(std::uint32_t value) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
    return out;
}

std::string be64(std::uint64_t value) {
    return be32(static_cast<std::uint32_t>(value >> 32)) + be32(static_cast<std::uint32_t>(value));
}

// Needs at least four bytes and ignores further ones. The unsigned cast stops a byte like 0xD0
// from being sign-extended over the higher bits.
std::uint32_t read_be32(std::string_view bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

std::uint64_t read_be64(std::string_view bytes) {
    return (static_cast<std::uint64_t>(read_be32(bytes)) << 32) | read_be32(bytes.substr(4));
}

}  // namespace talvio::sim_testing
