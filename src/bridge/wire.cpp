#include "bridge/wire.hpp"

#include <set>
#include <variant>

namespace talvio::wire {

namespace {

// Ids are JSON integers the page counts up; doubles beyond 2^53 would not round-trip.
constexpr std::uint64_t kMaxId = (std::uint64_t{1} << 53) - 1;

}  // namespace

std::expected<TextCall, std::variant<Malformed, BadCall>> parse_text_call(std::string_view text) {
    // Notes repeated member names inside each argument object ({"args": {"options": {...}}}).
    struct Container {
        std::vector<std::string> path;
        std::string key;
        std::set<std::string> seen;
    };
    std::vector<Container> open;
    Duplicates duplicates;
    auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
        using E = Json::parse_event_t;
        if (event == E::object_start || event == E::array_start) {
            std::vector<std::string> path;
            if (!open.empty()) {
                path = open.back().path;
                path.push_back(open.back().key);
            }
            open.push_back({std::move(path), "", {}});
        } else if (event == E::object_end || event == E::array_end) {
            if (!open.empty()) open.pop_back();
        } else if (event == E::key && !open.empty()) {
            Container& object = open.back();
            object.key = parsed.get<std::string>();
            if (!object.seen.insert(object.key).second && object.path.size() == 2 &&
                object.path[0] == "args")
                duplicates[object.path[1]].push_back(object.key);
        }
        return true;
    };
    Json message = Json::parse(text, watch, /*allow_exceptions=*/false);
    if (message.is_discarded()) return std::unexpected(Malformed{"not JSON"});
    if (!message.is_object()) return std::unexpected(Malformed{"not a JSON object"});
    auto id = message.find("id");
    if (id == message.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() > kMaxId)
        return std::unexpected(Malformed{"no call id"});
    std::uint64_t call = id->get<std::uint64_t>();
    auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string())
        return std::unexpected(BadCall{call, "The call names no command."});
    auto args = message.find("args");
    Json values = args == message.end() ? Json::object() : std::move(*args);
    return TextCall{call, cmd->get<std::string>(), std::move(values), std::move(duplicates)};
}

std::expected<BinaryCall, Malformed> parse_binary_call(std::span<const std::uint8_t> frame) {
    if (frame.size() < 6) return std::unexpected(Malformed{"binary call shorter than its head"});
    std::uint32_t id = (std::uint32_t{frame[0]} << 24) | (std::uint32_t{frame[1]} << 16) |
                       (std::uint32_t{frame[2]} << 8) | std::uint32_t{frame[3]};
    std::size_t name_length = (std::size_t{frame[4]} << 8) | std::size_t{frame[5]};
    if (frame.size() < 6 + name_length)
        return std::unexpected(Malformed{"binary call shorter than its command name"});
    std::string cmd(reinterpret_cast<const char*>(frame.data() + 6), name_length);
    Bytes body(frame.begin() + 6 + static_cast<std::ptrdiff_t>(name_length), frame.end());
    return BinaryCall{id, std::move(cmd), std::move(body)};
}

std::string encode_ok(std::uint64_t id, const Json& value) {
    Json reply = Json::object();
    reply["id"] = id;
    reply["ok"] = value;
    return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string encode_err(std::uint64_t id, std::string_view error) {
    Json reply = Json::object();
    reply["id"] = id;
    reply["err"] = error;
    return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string encode_event(std::string_view event, const Json& payload) {
    Json message = Json::object();
    message["event"] = event;
    message["payload"] = payload;
    return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace talvio::wire
