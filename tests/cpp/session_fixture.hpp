#pragma once

#include <sys/socket.h>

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
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
        return {Socket(fds[0]), Socket(fds[1])};
    }
};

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
        auto server = ChildProcess::start({"/bin/sleep", {"300"}});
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
