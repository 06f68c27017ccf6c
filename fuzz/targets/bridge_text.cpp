// Text frames from the page: {"id": n, "cmd": "name", "args": {...}}.

#include <algorithm>
#include <cstdint>
#include <string>
#include <variant>

#include "bridge/wire.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace talvio;

constexpr std::uint64_t kMaxId = (std::uint64_t{1} << 53) - 1;

// The answer to a call carries its id back, whatever the error text holds.
void check_answer(std::uint64_t id, const std::string& reply) {
    Json parsed = Json::parse(reply, nullptr, false);
    FUZZ_CHECK(parsed.is_object());
    FUZZ_CHECK(parsed["id"].is_number_unsigned() && parsed["id"].get<std::uint64_t>() == id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::kTextFrameLimit) return 0;
    std::string_view text = fuzz::text_of(data, size);
    auto call = wire::parse_text_call(text);
    if (!call) {
        if (auto* bad = std::get_if<wire::BadCall>(&call.error())) {
            FUZZ_CHECK(bad->id <= kMaxId);
            FUZZ_CHECK(!bad->error.empty());
            check_answer(bad->id, wire::encode_err(bad->id, bad->error));
        } else {
            FUZZ_CHECK(!std::get<wire::Malformed>(call.error()).why.empty());
        }
        return 0;
    }
    FUZZ_CHECK(call->id <= kMaxId);
    for (const auto& [argument, names] : call->duplicates) FUZZ_CHECK(!names.empty());

    // Walking the value is recursive: only for frames that cannot nest deeply, which are the
    // ones the bridge lets through.
    if (std::count_if(text.begin(), text.end(), [](char c) { return c == '[' || c == '{'; }) > 256)
        return 0;
    Json plain = Json::parse(text, nullptr, false);
    FUZZ_CHECK(plain.is_object());
    FUZZ_CHECK(plain["id"].get<std::uint64_t>() == call->id);
    FUZZ_CHECK(plain["cmd"].get<std::string>() == call->cmd);
    FUZZ_CHECK(plain.contains("args") ? plain["args"] == call->args : call->args == Json::object());
    std::string reply = wire::encode_ok(call->id, call->args);
    check_answer(call->id, reply);
    FUZZ_CHECK(Json::parse(reply)["ok"] == call->args);
    return 0;
}
