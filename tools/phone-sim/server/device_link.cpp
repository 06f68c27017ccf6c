/*
 * Builds device messages as a type byte, header fields and then any data, and passes them through
 * send_raw, which writes while holding the mutex.
 */
#include "server/device_link.hpp"

#include "net/sockets.hpp"
#include "server/wire.hpp"

namespace talvio::phone_sim {

bool DeviceLink::send_clipboard(std::string_view text) {
    std::string out(1, '\0');
    put_be(out, static_cast<std::uint32_t>(text.size()));
    out += text;
    return send_raw(out);
}

bool DeviceLink::send_ack(std::uint64_t sequence) {
    std::string out(1, '\1');
    put_be(out, sequence);
    return send_raw(out);
}

bool DeviceLink::send_hid_output(std::uint16_t id, std::string_view data) {
    std::string out(1, '\2');
    put_be(out, id);
    put_be(out, static_cast<std::uint16_t>(data.size()));
    out += data;
    return send_raw(out);
}

bool DeviceLink::send_raw(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    // Check and write share one lock, so messages cannot interleave and close() waits for a send
    // in progress.
    return fd_ >= 0 && write_all(fd_, bytes);
}

void DeviceLink::close() {
    std::lock_guard lock(mutex_);
    fd_ = -1;
}

bool DeviceLink::open() const {
    std::lock_guard lock(mutex_);
    return fd_ >= 0;
}

}  // namespace talvio::phone_sim
