/*
 * Checks how a command name, a JSON argument object and an optional raw body become a prepared
 * call, and what running that call returns. The fixture registers four commands whose handlers
 * count their runs and hand back what they were given, so a test can see both the decoding and
 * whether work began. Preparing a call decodes the arguments and reports mistakes as text; a
 * handler's own failure appears only once run is called on the prepared call.
 */
#include "lib/command_registry.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace talvio {
namespace {

// Accepts and drops whatever is sent. Its id is all a handler can report back, which shows which
// channel number was decoded.
class RecordingChannel : public Channel {
  public:
    explicit RecordingChannel(std::uint32_t id) : id(id) {}
    std::expected<void, std::string> send(std::span<const std::uint8_t>) override { return {}; }
    std::uint32_t id;
};

struct Fixture : ::testing::Test {
    Fixture() {
        using enum ArgType;
        registry.add({"start_session",
                      {{"serial", String}, {"options", Object}, {"onVideo", Channel}},
                      RunsOn::Worker,
                      [this](const Args& a) -> CommandResult {
                          ++runs;
                          // The cast is unchecked. It holds because the factory in prepare makes
                          // nothing but RecordingChannel; another channel type there would make
                          // this undefined behaviour.
                          auto channel =
                              std::static_pointer_cast<RecordingChannel>(a.channel("onVideo"));
                          // The key order matters, since a test compares the dumped text. When
                          // options has no maxSize, the result reports 0 instead of failing.
                          return Json{{"serial", a.string("serial")},
                                      {"channel", channel->id},
                                      {"maxSize", a.object("options").value("maxSize", 0)}};
                      }});
        registry.add({"set_muted",
                      {{"serial", String}, {"muted", Boolean}},
                      RunsOn::Loop,
                      [this](const Args& a) -> CommandResult {
                          ++runs;
                          // Muting is the failing path and unmuting the succeeding one, so one
                          // command covers both an error text and a null result.
                          if (a.boolean("muted"))
                              return std::unexpected(a.string("serial") + " is not connected");
                          return Json(nullptr);
                      }});
        registry.add({"cancel_file_transfer",
                      {{"transfer", Integer}},
                      RunsOn::Worker,
                      [this](const Args& a) -> CommandResult {
                          ++runs;
                          return Json(a.integer("transfer"));
                      }});
        registry.add(
            {"save_screenshot", {}, RunsOn::Worker, [this](const Args& a) -> CommandResult {
                 ++runs;
                 // Tests for an absent body, not an empty one: a zero-length body passes and gives
                 // a size of 0.
                 if (!a.body()) return std::unexpected("expected raw PNG bytes");
                 return Json(a.body()->size());
             }});
    }

    // Leaving out the body stands for a plain JSON call. The factory passed on here builds a
    // channel from the number decoded for a channel argument.
    std::expected<PreparedCall, std::string> prepare(std::string_view name, const Json& args,
                                                     std::optional<Bytes> body = std::nullopt) {
        return registry.prepare(name, args, std::move(body), [](std::uint32_t id) {
            return std::make_shared<RecordingChannel>(id);
        });
    }

    // The handlers stored here capture the fixture's this pointer, so a prepared call must not be
    // run after the fixture is gone.
    CommandRegistry registry;
    std::atomic<int> runs{0};
};

TEST_F(Fixture, ArgumentErrorsNameTheCommandAndArgumentAndStartNoWork) {
    struct Case {
        const char* name;
        Json args;
        const char* error;
    };
    // The numbers sit just outside the allowed range: a channel id is a std::uint32_t, so
    // 4294967296 is one more than the largest, 4294967295. The last case shows that command names
    // are case-sensitive.
    const Case cases[] = {
        {"set_muted", Json::object(), "set_muted: missing argument \"serial\"."},
        {"set_muted", Json::parse(R"({"serial": "x"})"), "set_muted: missing argument \"muted\"."},
        {"set_muted", Json::parse(R"({"serial": 5, "muted": true})"),
         "set_muted: argument \"serial\" must be a string."},
        {"set_muted", Json::parse(R"({"serial": "x", "muted": "yes"})"),
         "set_muted: argument \"muted\" must be a boolean."},
        {"set_muted", Json::parse(R"({"serial": null, "muted": true})"),
         "set_muted: argument \"serial\" must be a string."},
        {"set_muted", Json::parse(R"(["x", true])"),
         "set_muted: the arguments must be a JSON object."},
        {"start_session",
         Json::parse(R"({"serial": "x", "options": [], "onVideo": {"channel": 1}})"),
         "start_session: argument \"options\" must be an object."},
        {"start_session", Json::parse(R"({"serial": "x", "options": {}, "onVideo": 3})"),
         "start_session: argument \"onVideo\" must be a channel."},
        {"start_session",
         Json::parse(R"({"serial": "x", "options": {}, "onVideo": {"channel": -1}})"),
         "start_session: argument \"onVideo\" must be a channel."},
        {"start_session",
         Json::parse(R"({"serial": "x", "options": {}, "onVideo": {"channel": 4294967296}})"),
         "start_session: argument \"onVideo\" must be a channel."},
        {"cancel_file_transfer", Json::parse(R"({"transfer": -1})"),
         "cancel_file_transfer: argument \"transfer\" must be a whole number of 0 or more."},
        {"cancel_file_transfer", Json::parse(R"({"transfer": 1.5})"),
         "cancel_file_transfer: argument \"transfer\" must be a whole number of 0 or more."},
        {"cancel_file_transfer", Json::parse(R"({"transfer": "3"})"),
         "cancel_file_transfer: argument \"transfer\" must be a whole number of 0 or more."},
        {"stop_everything", Json::object(), "Unknown command \"stop_everything\"."},
        {"Set_Muted", Json::parse(R"({"serial": "x", "muted": true})"),
         "Unknown command \"Set_Muted\"."},
    };
    for (const Case& c : cases) {
        auto call = prepare(c.name, c.args);
        // Reading error() is valid only on a failed result, so a case that prepares after all has
        // to end the test here.
        ASSERT_FALSE(call) << c.name << " " << c.args.dump();
        EXPECT_EQ(call.error(), c.error);
    }
    EXPECT_EQ(runs, 0);
}

TEST_F(Fixture, DecodedArgumentsReachTheBody) {
    // The undeclared "extra" argument is ignored rather than rejected. The object {"channel": 7}
    // reaches the handler as a channel whose id is 7.
    auto call =
        prepare("start_session", Json::parse(R"({"serial": "R58M", "options": {"maxSize": 1024},
                                        "onVideo": {"channel": 7}, "extra": 1})"));
    ASSERT_TRUE(call) << call.error();
    EXPECT_EQ(call->runs_on(), RunsOn::Worker);
    auto result = call->run();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->dump(), R"({"serial":"R58M","channel":7,"maxSize":1024})");
}

TEST_F(Fixture, AWholeNumberArgumentReachesTheBodyInFull) {
    // This is 2^53 + 1, which a double cannot hold: a detour through floating point would give
    // 9007199254740992.
    auto call = prepare("cancel_file_transfer", Json::parse(R"({"transfer": 9007199254740993})"));
    ASSERT_TRUE(call) << call.error();
    auto result = call->run();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->get<std::uint64_t>(), 9007199254740993u);
}

TEST_F(Fixture, ResultsAndErrorTextsPassThroughUnchanged) {
    auto ok = prepare("set_muted", Json::parse(R"({"serial": "a", "muted": false})"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->runs_on(), RunsOn::Loop);
    EXPECT_TRUE(ok->run()->is_null());

    auto failing = prepare("set_muted", Json::parse(R"({"serial": "a b", "muted": true})"));
    ASSERT_TRUE(failing);
    EXPECT_EQ(failing->run().error(), "a b is not connected");
}

TEST_F(Fixture, RawBodyIsOnlyThereForBinaryCalls) {
    auto json_call = prepare("save_screenshot", Json::object());
    ASSERT_TRUE(json_call);
    EXPECT_EQ(json_call->run().error(), "expected raw PNG bytes");

    // Null arguments are accepted for this command, which declares none, while set_muted above
    // rejects an array.
    auto null_args = prepare("save_screenshot", Json(nullptr), Bytes{});
    ASSERT_TRUE(null_args);
    EXPECT_EQ(*null_args->run(), Json(0));

    auto binary = prepare("save_screenshot", Json::object(), Bytes{0x89, 'P', 'N', 'G'});
    ASSERT_TRUE(binary);
    EXPECT_EQ(*binary->run(), Json(4));
}

TEST_F(Fixture, NamesAreUniqueAndListed) {
    // The name is already taken by the fixture, so the add throws instead of replacing the first
    // handler.
    EXPECT_THROW(registry.add({"set_muted", {}, RunsOn::Loop, nullptr}), std::logic_error);
    // The names come back in alphabetical order, although start_session was registered first.
    EXPECT_EQ(registry.names(), (std::vector<std::string>{"cancel_file_transfer", "save_screenshot",
                                                          "set_muted", "start_session"}));
}

}  // namespace
}  // namespace talvio
