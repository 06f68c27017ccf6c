/*
 * Reads the phone's messages one by one from the control connection and hands clipboard text to a
 * callback. The messages share no length field, so each type must be read to its exact end for the
 * next type byte to be found.
 */
#include "session/device_messages.hpp"
#include "lib/bytes.hpp"

#include <array>
#include <thread>
#include <vector>

#include "lib/text.hpp"

namespace talvio {

void read_device_messages(Socket& control, const ClipboardWriter& clipboard) {
    BufferedReader reader(control, 8192);
    while (true) {
        std::array<std::uint8_t, 1> type;
        if (!reader.read_exact(type)) return;
        switch (type[0]) {
            case 0: {  // clipboard text
                std::array<std::uint8_t, 4> length;
                if (!reader.read_exact(length)) return;
                auto size = static_cast<std::uint32_t>(read_be(length));
                // Checked before reading, so an announced length cannot make the buffer grow past
                // the limit.
                if (size > kMaxClipboardText) return;
                std::vector<std::uint8_t> text;
                if (!reader.read_append(text, size)) return;
                clipboard(utf8_lossy(
                    std::string_view(reinterpret_cast<const char*>(text.data()), text.size())));
                break;
            }
            case 1: {  // clipboard acknowledgement: sequence
                std::array<std::uint8_t, 8> sequence;
                // The value is not used, but its 8 bytes must be taken off the stream.
                if (!reader.read_exact(sequence)) return;
                break;
            }
            case 2: {  // HID output: id, size, data
                std::array<std::uint8_t, 4> head;
                if (!reader.read_exact(head)) return;
                // The size is in the last two bytes of the head: 00 01 00 08 means 8 bytes of data
                // follow, read only to step over them.
                std::vector<std::uint8_t> data(read_be(std::span(head).subspan(2)));
                if (!reader.read_exact(data)) return;
                break;
            }
            default:
                // The length of an unknown message cannot be known, so there is no way to find the
                // next one.
                return;
        }
    }
}

void start_device_message_reader(Socket control, ClipboardWriter clipboard) {
    // The thread owns the socket and the callback. Nobody joins it, so whatever the callback
    // refers to must outlive it.
    std::thread([control = std::move(control), clipboard = std::move(clipboard)]() mutable {
        read_device_messages(control, clipboard);
    }).detach();
}

}  // namespace talvio
