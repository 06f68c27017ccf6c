#include "bridge/wire.hpp"

#include <fmt/format.h>
#include <optional>
#include <set>
#include <variant>

namespace talvio::wire {

namespace {

// Ids are JSON integers the page counts up; doubles beyond 2^53 would not round-trip.
constexpr std::uint64_t kMaxId = (std::uint64_t{1} << 53) - 1;

// Reads a call's shape before any value of it is built: stops at the first container nested
// deeper than kMaxDepth, and notes member names repeated inside an argument's object
// ({"args": {"options": {...}}}). One entry per open container, pushed and popped.
class CallShape {
  public:
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(Json::number_integer_t) { return true; }
    bool number_unsigned(Json::number_unsigned_t value) {
        // The id, when it comes before the part that is too deep, lets that call be answered.
        if (open_.size() == 1 && open_[0].key == "id") id_ = value;
        return true;
    }
    bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
    bool string(Json::string_t&) { return true; }
    bool binary(Json::binary_t&) { return true; }
    bool start_object(std::size_t) { return enter(); }
    bool start_array(std::size_t) { return enter(); }
    bool end_object() { return leave(); }
    bool end_array() { return leave(); }
    bool key(Json::string_t& name) {
        Container& object = open_.back();
        if (++object.members > kMaxMembers) {
            refused_ = fmt::format("has an object of more than {} members", kMaxMembers);
            return false;
        }
        object.key = name;
        if (open_.size() == 3 && open_[0].key == "args" && !object.seen.insert(name).second)
            duplicates_[open_[1].key].push_back(name);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }

    // Why the shape was refused, if it was: "is nested more than … levels deep", ….
    const std::optional<std::string>& refused() const { return refused_; }
    std::optional<std::uint64_t> id() const { return id_; }
    Duplicates take_duplicates() { return std::move(duplicates_); }

  private:
    struct Container {
        std::string key;  // the member being read, in an object
        std::size_t members = 0;
        std::set<std::string> seen;  // member names so far, kept for argument objects only
    };

    bool enter() {
        if (open_.size() == kMaxDepth) {
            refused_ = fmt::format("is nested more than {} levels deep", kMaxDepth);
            return false;
        }
        open_.emplace_back();
        return true;
    }
    bool leave() {
        open_.pop_back();
        return true;
    }

    std::vector<Container> open_;
    Duplicates duplicates_;
    std::optional<std::uint64_t> id_;
    std::optional<std::string> refused_;
};

}  // namespace

std::expected<TextCall, std::variant<Malformed, BadCall>> parse_text_call(std::string_view text) {
    CallShape shape;
    if (!Json::sax_parse(text, &shape)) {
        if (!shape.refused()) return std::unexpected(Malformed{"not JSON"});
        const std::string& why = *shape.refused();
        if (shape.id() && *shape.id() <= kMaxId)
            return std::unexpected(BadCall{*shape.id(), fmt::format("The call {}.", why)});
        return std::unexpected(Malformed{why.substr(why.find(' ') + 1)});
    }
    Json message = Json::parse(text, nullptr, /*allow_exceptions=*/false);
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
    return TextCall{call, cmd->get<std::string>(), std::move(values), shape.take_duplicates()};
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
