// Binary frames from the page: u32 BE call id, u16 BE name length, the name, the body.

#include <cstdint>

#include "bridge/wire.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talvio;
    if (size > fuzz::kBinaryFrameLimit) return 0;
    auto call = wire::parse_binary_call(std::span(data, size));
    std::size_t name_length = size >= 6 ? (std::size_t{data[4]} << 8 | data[5]) : 0;
    if (size < 6 || size < 6 + name_length) {
        FUZZ_CHECK(!call);
        FUZZ_CHECK(!call.error().why.empty());
        return 0;
    }
    FUZZ_CHECK(call);
    // The three parts put back together are the frame.
    Bytes again = {static_cast<std::uint8_t>(call->id >> 24),
                   static_cast<std::uint8_t>(call->id >> 16),
                   static_cast<std::uint8_t>(call->id >> 8),
                   static_cast<std::uint8_t>(call->id),
                   static_cast<std::uint8_t>(call->cmd.size() >> 8),
                   static_cast<std::uint8_t>(call->cmd.size())};
    FUZZ_CHECK(call->cmd.size() == name_length);
    again.insert(again.end(), call->cmd.begin(), call->cmd.end());
    again.insert(again.end(), call->body.begin(), call->body.end());
    FUZZ_CHECK(again == Bytes(data, data + size));
    return 0;
}
