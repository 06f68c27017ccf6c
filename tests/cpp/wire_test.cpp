/*
 * Pins down the frames exchanged over the bridge: text calls in JSON, binary calls with a packed
 * head, and the replies and events sent back. A refused text call takes one of two forms: BadCall
 * when its id was read, so the caller can be answered, and Malformed when there is no usable id.
 * The tests for size and nesting check which form comes back, and one also measures the memory the
 * parser used. The last test covers the secret and origin a client must present.
 */
#include "bridge/wire.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "bridge/access.hpp"

namespace talvio {
namespace {

// The most memory this process has held at once since the last reset_peak(), in bytes (Linux).
std::size_t peak_bytes() {
    // The line reads like "VmHWM:   5120 kB". Cutting six characters leaves the number, stoull
    // skips the blanks before it and stops at the unit, and 1024 turns it into bytes: 5242880.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    // ADD_FAILURE marks the test as failed but does not leave the function, so a value is still
    // returned.
    ADD_FAILURE() << "no VmHWM in /proc/self/status";
    return 0;
}

// Writing 5 to clear_refs makes Linux lower the recorded peak to what is resident now. The
// temporary stream is flushed and closed at the end of the statement, so the reset has taken place
// on return.
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Repeats open and close depth times around inner: nested(2, "[", "1", "]") gives [[1]].
std::string nested(std::size_t depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += inner;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
}

TEST(Wire, TextCalls) {
    auto call =
        wire::parse_text_call(R"({"id": 7, "cmd": "stop_session", "args": {"serial": "x"}})");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->id, 7u);
    EXPECT_EQ(call->cmd, "stop_session");
    EXPECT_EQ(call->args.dump(), R"({"serial":"x"})");

    auto no_args = wire::parse_text_call(R"({"id": 1, "cmd": "list_devices"})");
    ASSERT_TRUE(no_args);
    // A call may leave out args; the handler still gets an object, not null.
    EXPECT_TRUE(no_args->args.is_object());

    // With an id the caller gets an answer; without one there is nobody to answer.
    auto no_cmd = wire::parse_text_call(R"({"id": 3, "args": {}})");
    ASSERT_FALSE(no_cmd);
    auto* bad = std::get_if<wire::BadCall>(&no_cmd.error());
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(bad->id, 3u);

    // A missing, negative, fractional or quoted id is as bad as no JSON at all. 9007199254740993
    // is 2^53 + 1, the first whole number a double cannot hold, so a JavaScript caller could not
    // match the answer to its call.
    for (const char* text :
         {"", "not json", "[1,2]", R"({"cmd": "x"})", R"({"id": -1, "cmd": "x"})",
          R"({"id": 1.5, "cmd": "x"})", R"({"id": "1", "cmd": "x"})",
          R"({"id": 9007199254740993, "cmd": "x"})"}) {
        auto parsed = wire::parse_text_call(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_TRUE(std::holds_alternative<wire::Malformed>(parsed.error())) << text;
    }
}

TEST(Wire, RepeatedMembersOfArgumentObjects) {
    // The first "options" has "a" three times, which is two repeats, and "other" has "c" twice.
    // The repeated "d" sits one object deeper, "f" sits inside a list, and "options" itself is a
    // repeat in args, so none of these is noted.
    auto call = wire::parse_text_call(
        R"({"id": 2, "cmd": "x", "args": {"options": {"a": 1, "b": 2, "a": 3, "a": 4},)"
        R"( "other": {"c": {"d": 1, "d": 2}, "c": 5}, "options": {"e": 1}, "list": [{"f": 1, "f": 2}]}})");
    ASSERT_TRUE(call);
    // Only members of an argument's own object count, and every repeat is noted.
    EXPECT_EQ(call->duplicates, (Duplicates{{"options", {"a", "a"}}, {"other", {"c"}}}));
    // The later "options" replaces the earlier one whole, while the repeats found in the earlier
    // one stay noted.
    EXPECT_EQ(call->args["options"].dump(), R"({"e":1})");
}

// Each level of nesting once cost a copy of the whole path above it: 16 KB took gigabytes.
TEST(Wire, DeeplyNestedCallsAreRefusedAtOnce) {
    // 8000 arrays make a text of 16000 bytes. The mixed case opens two levels per repeat, so it
    // takes half as many repeats to get as deep.
    const std::size_t depth = 8000;
    struct Case {
        std::string name;
        std::string text;
        // Set when the id comes before the deep part. Parsing stops at the depth bound, so an id
        // that follows the arguments is not seen and the call counts as malformed.
        std::optional<std::uint64_t> answered_id;
    };
    const std::string arrays = nested(depth, "[", "", "]");
    const Case cases[] = {
        {"arrays", arrays, std::nullopt},
        {"objects", nested(depth, R"({"a":)", "1", "}"), std::nullopt},
        {"mixed", nested(depth / 2, R"([{"k":)", "null", "}]"), std::nullopt},
        {"inside an argument", R"({"id": 9, "cmd": "x", "args": {"a": )" + arrays + "}}", 9},
        {"id after the arguments", R"({"cmd": "x", "args": {"a": )" + arrays + R"(}, "id": 9})",
         std::nullopt},
        {"unclosed", std::string(depth, '['), std::nullopt},
    };
    for (const Case& c : cases) {
        // The text already exists at this point, so the difference between the two readings is
        // what parsing added to the peak.
        reset_peak();
        std::size_t before = peak_bytes();
        auto call = wire::parse_text_call(c.text);
        std::size_t grown = peak_bytes() - before;
        ASSERT_FALSE(call) << c.name;
        // The limit is proportional to the input: 16000 bytes may cost up to 512000. Memory that
        // grew with the square of the depth would go far beyond it.
        EXPECT_LT(grown, 32 * c.text.size()) << c.name;
        if (c.answered_id) {
            auto* bad = std::get_if<wire::BadCall>(&call.error());
            ASSERT_NE(bad, nullptr) << c.name;
            EXPECT_EQ(bad->id, *c.answered_id) << c.name;
            EXPECT_EQ(bad->error,
                      fmt::format("The call is nested more than {} levels deep.", wire::kMaxDepth))
                << c.name;
        } else {
            auto* malformed = std::get_if<wire::Malformed>(&call.error());
            ASSERT_NE(malformed, nullptr) << c.name;
            EXPECT_EQ(malformed->why,
                      fmt::format("nested more than {} levels deep", wire::kMaxDepth))
                << c.name;
        }
    }
}

// Reading an object costs time that grows with the square of its members: a call with more
// than the bound is refused before it is read.
TEST(Wire, ObjectsWithTooManyMembersAreRefused) {
    // Gives members numbered keys plus a closing "type", so one more than asked for: object(1) is
    // {"k0": 1,"type": "resetVideo"}. With 0 the text would start with a comma and not be JSON.
    auto object = [](std::size_t members) {
        std::string text = "{";
        for (std::size_t i = 0; i < members; ++i)
            text += fmt::format(R"({}"k{}": 1)", i ? "," : "", i);
        return text + R"(,"type": "resetVideo"})";
    };
    // One less than the bound is passed because "type" fills the last place.
    auto at_bound = wire::parse_text_call(R"({"id": 3, "cmd": "x", "args": {"message": )" +
                                          object(wire::kMaxMembers - 1) + "}}");
    ASSERT_TRUE(at_bound);
    EXPECT_EQ(at_bound->args["message"].size(), wire::kMaxMembers);

    auto answered = wire::parse_text_call(R"({"id": 3, "cmd": "x", "args": {"message": )" +
                                          object(200000) + "}}");
    ASSERT_FALSE(answered);
    auto* bad = std::get_if<wire::BadCall>(&answered.error());
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(bad->error, "The call has an object of more than 1024 members.");

    // The same object without a call around it has no id, so the refusal comes back as Malformed.
    auto dropped = wire::parse_text_call(object(200000));
    ASSERT_FALSE(dropped);
    auto* malformed = std::get_if<wire::Malformed>(&dropped.error());
    ASSERT_NE(malformed, nullptr);
    EXPECT_EQ(malformed->why, "an object of more than 1024 members");
}

TEST(Wire, NestingUpToTheBoundIsRead) {
    // The call object and its args take two levels; the argument's arrays the rest.
    auto call = [](std::size_t arrays) {
        return wire::parse_text_call(R"({"id": 4, "cmd": "x", "args": {"a": )" +
                                     nested(arrays, "[", "1", "]") + "}}");
    };
    // The deepest call allowed: kMaxDepth - 2 arrays and the two outer objects reach the bound
    // exactly, and one more array goes past it.
    auto deepest = call(wire::kMaxDepth - 2);
    ASSERT_TRUE(deepest);
    EXPECT_EQ(deepest->args["a"].dump(), nested(wire::kMaxDepth - 2, "[", "1", "]"));

    auto beyond = call(wire::kMaxDepth - 1);
    ASSERT_FALSE(beyond);
    auto* bad = std::get_if<wire::BadCall>(&beyond.error());
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(bad->id, 4u);
}

TEST(Wire, BinaryCalls) {
    // Four bytes of id, two of name length, the name, then the body, with the high byte first: 0,
    // 0, 1, 2 is 256 + 2 = 258. The length counts bytes, not characters, so the two-byte é makes
    // it 4.
    const std::uint8_t frame[] = {0, 0, 1, 2, 0, 4, 'a', 0xC3, 0xA9, 'b', 9, 8, 7};
    auto call = wire::parse_binary_call(frame);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->id, 258u);
    // The literal is split because a hex escape takes in as many hex digits as follow, and "b" is
    // one.
    EXPECT_EQ(call->cmd,
              "a\xC3\xA9"
              "b");
    EXPECT_EQ(call->body, (Bytes{9, 8, 7}));

    // The largest id that four bytes can hold, and a frame that ends right after its name.
    const std::uint8_t empty_body[] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 1, 'x'};
    auto empty = wire::parse_binary_call(empty_body);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->id, 0xFFFFFFFFu);
    EXPECT_TRUE(empty->body.empty());

    // One byte short of the six-byte head; the next frame announces a name of five bytes and
    // brings two.
    const std::uint8_t short_head[] = {0, 0, 0, 1, 0};
    const std::uint8_t short_name[] = {0, 0, 0, 1, 0, 5, 'a', 'b'};
    EXPECT_FALSE(wire::parse_binary_call(short_head));
    EXPECT_FALSE(wire::parse_binary_call(short_name));
}

TEST(Wire, Replies) {
    EXPECT_EQ(wire::encode_ok(4, nullptr), R"({"id":4,"ok":null})");
    // Members come out in the order they were put in, not sorted: deviceName stays before audio.
    EXPECT_EQ(wire::encode_ok(5, Json{{"deviceName", "Pixel"}, {"audio", true}}),
              R"({"id":5,"ok":{"deviceName":"Pixel","audio":true}})");
    EXPECT_EQ(wire::encode_err(6, "Lost connection to the phone: \"x\"\nline"),
              R"({"id":6,"err":"Lost connection to the phone: \"x\"\nline"})");
    Json payload = Json::object();
    payload["serial"] = "R58";
    payload["reason"] = "ended";
    EXPECT_EQ(wire::encode_event("session-ended", payload),
              R"({"event":"session-ended","payload":{"serial":"R58","reason":"ended"}})");
    // Text that is not UTF-8 must not break the frame.
    EXPECT_EQ(wire::encode_err(1, "bad \xFF"), "{\"id\":1,\"err\":\"bad \xEF\xBF\xBD\"}");
    // High byte first, as in the head of a binary call.
    EXPECT_EQ(wire::channel_header(0x01020304), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
}

TEST(BridgeAccess, NeedsTheSecretAndOneOfOurOrigins) {
    std::string secret = random_secret(32);
    // Two characters for each unit asked for.
    EXPECT_EQ(secret.size(), 64u);
    EXPECT_NE(secret, random_secret(32));
    BridgeAccess access(secret, {"http://127.0.0.1:4000", "talvio://app"});
    EXPECT_TRUE(access.admits(secret, "http://127.0.0.1:4000"));
    EXPECT_TRUE(access.admits(secret, "talvio://app"));
    // The origin has to match as text, port included; localhost does not stand for 127.0.0.1.
    EXPECT_FALSE(access.admits(secret, "http://127.0.0.1:4001"));
    EXPECT_FALSE(access.admits(secret, "http://localhost:4000"));
    EXPECT_FALSE(access.admits(secret, ""));
    EXPECT_FALSE(access.admits("", "http://127.0.0.1:4000"));
    EXPECT_FALSE(access.admits(secret.substr(0, 63), "http://127.0.0.1:4000"));
    std::string flipped = secret;
    // Picks a letter that differs from the one there, so the secret is sure to change whatever was
    // drawn.
    flipped[10] = flipped[10] == 'a' ? 'b' : 'a';
    EXPECT_FALSE(access.admits(flipped, "http://127.0.0.1:4000"));
    // An empty secret admits nobody, even though the one presented is equal and the origin is
    // listed.
    EXPECT_FALSE(BridgeAccess("", {"x"}).admits("", "x"));
}

}  // namespace
}  // namespace talvio
