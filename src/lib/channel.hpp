#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace talvio {

// An ordered stream of binary messages to the page, created by the page for one session.
class Channel {
  public:
    virtual ~Channel() = default;

    // Queues one message; fails once the page's side of the channel has gone.
    virtual std::expected<void, std::string> send(std::span<const std::uint8_t> message) = 0;
};

}  // namespace talvio
