#include "bridge/wire.hpp"

#include <gtest/gtest.h>

#include "bridge/access.hpp"

namespace talvio {
namespace {

TEST(Wire, TextCalls) {
    auto call =
        wire::parse_text_call(R"({"id": 7, "cmd": "stop_session", "args": {"serial": "x"}})");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->id, 7u);
    EXPECT_EQ(call->cmd, "stop_session");
    EXPECT_EQ(call->args.dump(), R"({"serial":"x"})");

    auto no_args = wire::parse_text_call(R"({"id": 1, "cmd": "list_devices"})");
    ASSERT_TRUE(no_args);
    EXPECT_TRUE(no_args->args.is_object());

    // With an id the caller gets an answer; without one there is nobody to answer.
    auto no_cmd = wire::parse_text_call(R"({"id": 3, "args": {}})");
    ASSERT_FALSE(no_cmd);
    auto* bad = std::get_if<wire::BadCall>(&no_cmd.error());
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(bad->id, 3u);

    for (const char* text :
         {"", "not json", "[1,2]", R"({"cmd": "x"})", R"({"id": -1, "cmd": "x"})",
          R"({"id": 1.5, "cmd": "x"})", R"({"id": "1", "cmd": "x"})",
          R"({"id": 9007199254740993, "cmd": "x"})"}) {
        auto parsed = wire::parse_text_call(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_TRUE(std::holds_alternative<wire::Malformed>(parsed.error())) << text;
    }
}

TEST(Wire, BinaryCalls) {
    const std::uint8_t frame[] = {0, 0, 1, 2, 0, 4, 'a', 0xC3, 0xA9, 'b', 9, 8, 7};
    auto call = wire::parse_binary_call(frame);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->id, 258u);
    EXPECT_EQ(call->cmd,
              "a\xC3\xA9"
              "b");
    EXPECT_EQ(call->body, (Bytes{9, 8, 7}));

    const std::uint8_t empty_body[] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 1, 'x'};
    auto empty = wire::parse_binary_call(empty_body);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->id, 0xFFFFFFFFu);
    EXPECT_TRUE(empty->body.empty());

    const std::uint8_t short_head[] = {0, 0, 0, 1, 0};
    const std::uint8_t short_name[] = {0, 0, 0, 1, 0, 5, 'a', 'b'};
    EXPECT_FALSE(wire::parse_binary_call(short_head));
    EXPECT_FALSE(wire::parse_binary_call(short_name));
}

TEST(Wire, Replies) {
    EXPECT_EQ(wire::encode_ok(4, nullptr), R"({"id":4,"ok":null})");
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
    EXPECT_EQ(wire::channel_header(0x01020304), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
}

TEST(BridgeAccess, NeedsTheSecretAndOneOfOurOrigins) {
    std::string secret = random_secret(32);
    EXPECT_EQ(secret.size(), 64u);
    EXPECT_NE(secret, random_secret(32));
    BridgeAccess access(secret, {"http://127.0.0.1:4000", "talvio://app"});
    EXPECT_TRUE(access.admits(secret, "http://127.0.0.1:4000"));
    EXPECT_TRUE(access.admits(secret, "talvio://app"));
    EXPECT_FALSE(access.admits(secret, "http://127.0.0.1:4001"));
    EXPECT_FALSE(access.admits(secret, "http://localhost:4000"));
    EXPECT_FALSE(access.admits(secret, ""));
    EXPECT_FALSE(access.admits("", "http://127.0.0.1:4000"));
    EXPECT_FALSE(access.admits(secret.substr(0, 63), "http://127.0.0.1:4000"));
    std::string flipped = secret;
    flipped[10] = flipped[10] == 'a' ? 'b' : 'a';
    EXPECT_FALSE(access.admits(flipped, "http://127.0.0.1:4000"));
    EXPECT_FALSE(BridgeAccess("", {"x"}).admits("", "x"));
}

}  // namespace
}  // namespace talvio
