#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

namespace talvio {

// An ordered stream of binary messages to the page, created by the page for one session.
class Channel {
  public:
    virtual ~Channel() = default;

    // Queues one message; fails once the page's side of the channel has gone.
    virtual std::expected<void, std::string> send(std::span<const std::uint8_t> message) = 0;

    // Runs `gone` once when the page that made the channel goes away (at once if it has), on
    // a thread that may block. A channel whose page never goes need not keep it.
    virtual void when_closed(std::function<void()> gone) { (void)gone; }
};

}  // namespace talvio
