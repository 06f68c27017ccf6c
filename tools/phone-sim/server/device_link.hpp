#pragma once

// Device messages from the phone to the computer on the control socket. Several threads send
// (the control reader's acknowledgements, requests from tests); each message goes out whole.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace talvio::phone_sim {

class DeviceLink {
  public:
    // fd < 0: the session has no control connection and every send fails.
    explicit DeviceLink(int fd) : fd_(fd) {}

    bool send_clipboard(std::string_view text);
    bool send_ack(std::uint64_t sequence);
    bool send_hid_output(std::uint16_t id, std::string_view data);
    // Bytes as they are, e.g. a type byte the computer does not know.
    bool send_raw(std::string_view bytes);

    // After this every send fails; the socket itself is the caller's.
    void close();
    bool open() const;

  private:
    mutable std::mutex mutex_;
    int fd_;
};

}  // namespace talvio::phone_sim
