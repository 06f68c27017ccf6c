// The 68 bytes after the server's ready byte: device name (64, NUL-padded) and codec id (4).

#include <array>
#include <cstdint>
#include <cstring>

#include "fuzz_support.hpp"
#include "lib/text.hpp"
#include "session/connect.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talvio;
    if (size > 68) return 0;
    std::array<std::uint8_t, 68> bytes{};
    std::memcpy(bytes.data(), data, size);
    auto info = parse_handshake(bytes);
    std::uint32_t codec_id = (std::uint32_t{bytes[64]} << 24) | (std::uint32_t{bytes[65]} << 16) |
                             (std::uint32_t{bytes[66]} << 8) | bytes[67];
    if (codec_id < 2) {
        FUZZ_CHECK(!info);
        FUZZ_CHECK(!info.error().empty());
        return 0;
    }
    FUZZ_CHECK(info);
    // The name is shown to the user and sent to the page: text, bounded by what 64 bytes can
    // become when each one is replaced.
    FUZZ_CHECK(is_utf8(info->device_name));
    FUZZ_CHECK(info->device_name.size() <= 64 * 3);
    FUZZ_CHECK(info->device_name.find('\0') == std::string::npos);
    FUZZ_CHECK(is_utf8(info->codec));
    FUZZ_CHECK(!info->codec.empty() && info->codec.size() <= 4 * 3);
    // A name that was already clean UTF-8 comes through unchanged.
    std::string_view raw(reinterpret_cast<const char*>(bytes.data()), 64);
    raw = raw.substr(0, raw.find('\0'));
    if (is_utf8(raw)) FUZZ_CHECK(info->device_name == raw);
    return 0;
}
