/*
 * Joins an accepted TCP connection to an abstract Unix socket and copies bytes between them on two
 * detached threads. start_relay makes the first connection attempt on the caller's thread, then
 * both sockets go into a Pair that the two pumps share. Whichever pump stops first shuts both
 * sockets down, which ends the other.
 */
#include "forwarder/relay.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "net/sockets.hpp"

namespace talvio::phone_sim {
namespace {

struct Pair {
    UniqueFd client;
    UniqueFd phone;
    std::shared_ptr<std::atomic<int>> active;
    ~Pair() { --*active; }

    // Shuts down instead of closing: this wakes a pump blocked in read, while the descriptor
    // numbers stay reserved until the last pump drops the Pair.
    void end() {
        ::shutdown(client.get(), SHUT_RDWR);
        ::shutdown(phone.get(), SHUT_RDWR);
    }
};

void pump(std::shared_ptr<Pair> pair, int from, int to) {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !write_all(to, buffer.data(), static_cast<std::size_t>(n))) break;
    }
    pair->end();
}

}  // namespace

void start_relay(UniqueFd client, const std::string& target,
                 std::shared_ptr<std::atomic<int>> active) {
    if (target.empty()) return;  // closing the client is what the tunnel does with nobody there
    auto phone = connect_abstract_now(target);
    if (!phone && phone.error() != EAGAIN) return;
    // Counted before the thread starts, so a relay still waiting to connect already shows in the
    // count.
    ++*active;
    std::thread([client = std::move(client), phone = std::move(phone), target, active]() mutable {
        // A full backlog only delays the connection; it still reaches the phone.
        if (!phone) phone = connect_abstract(target);
        if (!phone) {
            --*active;
            return;
        }
        int on = 1;
        ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        auto pair = std::make_shared<Pair>(std::move(client), std::move(*phone), active);
        int client_fd = pair->client.get(), phone_fd = pair->phone.get();
        std::thread(pump, pair, client_fd, phone_fd).detach();
        pump(std::move(pair), phone_fd, client_fd);
    }).detach();
}

}  // namespace talvio::phone_sim
