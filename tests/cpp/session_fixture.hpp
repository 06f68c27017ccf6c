#pragma once

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "session/session.hpp"

namespace talvio::testing {

// Both ends of a local connection: `ours` goes into the record, `phone` plays the phone's end.
struct Connection {
    Socket ours, phone;
    static Connection make() {
#ifdef _WIN32
        // No socket pairs on Windows: a loopback connection through a listener made for it.
        if (!pick_free_port()) std::abort();  // starts Winsock
        Socket listener(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof address;
        if (::bind(listener.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener.fd(), 1) != 0 ||
            ::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        auto ours = Socket::connect_loopback(ntohs(address.sin_port));
        if (!ours) std::abort();
        Socket phone(::accept(listener.fd(), nullptr, nullptr));
        if (!phone.valid()) std::abort();
        return {std::move(*ours), std::move(phone)};
#else
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
        return {Socket(fds[0]), Socket(fds[1])};
#endif
    }
};

// A child that runs until it is ended, standing in for the phone's server.
inline ProcessSpec long_running_child() {
#ifdef _WIN32
    return {TALVIO_TEST_CHILD, {"sleep"}};
#else
    return {"/bin/sleep", {"300"}};
#endif
}

// A session record over real connections and a real child process standing in for the server.
struct SessionRig {
    Connection video = Connection::make();
    Connection control = Connection::make();
    std::vector<std::string> removed_tunnels;
    std::mutex mutex;
    std::function<void()> while_removing;  // runs inside the stop, as the tunnel goes
    std::chrono::milliseconds control_send_timeout = Session::kControlSendTimeout;

    std::shared_ptr<Session> make(const std::string& serial, std::uint16_t port,
                                  bool with_control = true, EventSink* events = nullptr) {
        auto server = ChildProcess::start(long_running_child());
        if (!server) std::abort();
        Session::Parts parts;
        parts.serial = serial;
        parts.video = std::move(video.ours);
        if (with_control) parts.control = std::move(control.ours);
        parts.control_send_timeout = control_send_timeout;
        parts.server = std::move(*server);
        parts.port = port;
        parts.remove_tunnel = [this, serial, port] {
            if (while_removing) while_removing();
            std::lock_guard guard(mutex);
            removed_tunnels.push_back(serial + " tcp:" + std::to_string(port));
        };
        parts.events = events;
        return std::make_shared<Session>(std::move(parts));
    }
};

}  // namespace talvio::testing
