// Messages from the phone on the control connection: clipboard text, clipboard acknowledgements
// and HID output, until the stream ends or brings a type the reader does not know.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "lib/bytes.hpp"
#include "lib/text.hpp"
#include "session/device_messages.hpp"

namespace {

using namespace talvio;

// A clipboard length announced past the end of the input makes the reader allocate it before
// its read comes up short, the path a small one takes too; above this it only slows the runs.
constexpr std::uint64_t kShortReadAllocation = 64 * 1024;

struct Expected {
    std::vector<std::string> texts;
    bool large_short_read = false;
};

// The clipboard texts the stream holds before it ends, stops or breaks off.
Expected expected_texts(const std::uint8_t* data, std::size_t size) {
    Expected out;
    auto& texts = out.texts;
    std::size_t at = 0;
    auto has = [&](std::size_t n) { return size - at >= n; };
    while (has(1)) {
        std::uint8_t type = data[at++];
        if (type == 0) {
            if (!has(4)) break;
            std::uint64_t length = read_be(std::span(data + at, 4));
            at += 4;
            if (length > kMaxClipboardText) break;
            if (!has(length)) {
                out.large_short_read = length > kShortReadAllocation;
                break;
            }
            texts.push_back(utf8_lossy(fuzz::text_of(data + at, length)));
            at += length;
        } else if (type == 1) {
            if (!has(8)) break;
            at += 8;
        } else if (type == 2) {
            if (!has(4)) break;
            std::uint64_t length = read_be(std::span(data + at + 2, 2));
            at += 4;
            if (!has(length)) break;
            at += length;
        } else {
            break;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Expected expected = expected_texts(data, size);
    if (expected.large_short_read) return 0;
    std::vector<std::string> texts;
    {
        fuzz::FedSocket control(data, size);
        read_device_messages(control.socket(),
                             [&](const std::string& text) { texts.push_back(text); });
    }
    for (const std::string& text : texts) {
        FUZZ_CHECK(is_utf8(text));
        FUZZ_CHECK(text.size() <= kMaxClipboardText);
    }
    FUZZ_CHECK(texts == expected.texts);
    return 0;
}
