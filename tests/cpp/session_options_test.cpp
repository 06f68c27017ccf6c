/*
 * Checks what is settled before a mirroring session runs: JSON options are decoded and turned into
 * the adb arguments that start the server on the phone, and the answer to a question about a
 * remote file's size is read. The options go through both steps in a row, so the expected argument
 * lists test the decoder as well as the builder. The session id, which appears in those arguments,
 * is tested together with the hash function beside it.
 */
#include "session/session_options.hpp"

#include <gtest/gtest.h>

#include "session/deploy.hpp"
#include "session/scid.hpp"

namespace talvio {
namespace {

// Drops the eleven fixed arguments, whose number and content a test below pins down. Shorter lists
// must not be passed in.
std::vector<std::string> tail(const std::vector<std::string>& args) {
    return {args.begin() + 11, args.end()};  // after "tunnel_forward=true"
}

SessionOptions decode(const char* json) {
    auto options = decode_session_options(Json::parse(json));
    EXPECT_TRUE(options) << json << ": " << options.error();
    // Falls back to default options after a failed decode, so the test reports the failure and can
    // still go on.
    return options.value_or(SessionOptions{});
}

TEST(SessionOptions, CommandLineFollowsTheOptions) {
    struct Case {
        const char* options;
        std::vector<std::string> args;
    };
    // An argument appears only where the phone's server has to be told: sizes and rates of 0 and a
    // bit rate of 8,000,000 stay silent, while 7,999,999 and 8,000,001 are sent. A bit rate of 0
    // has no such special meaning and is sent too. Some options depend on others: without control,
    // showTouches adds nothing, and without audio, audioDup adds nothing. The lists are compared
    // in order, so the order of the arguments counts.
    const Case cases[] = {
        {R"({"maxSize": 1920, "bitRate": 8000000, "maxFps": 60, "stayAwake": true})",
         {"audio_codec=raw", "max_size=1920", "max_fps=60", "stay_awake=true"}},
        {R"({"maxSize": 0, "bitRate": 7999999, "maxFps": 0, "stayAwake": false})",
         {"audio_codec=raw", "video_bit_rate=7999999"}},
        {R"({"maxSize": 0, "bitRate": 8000001, "maxFps": 0, "stayAwake": false})",
         {"audio_codec=raw", "video_bit_rate=8000001"}},
        {R"({"maxSize": 1024, "bitRate": 4000000, "maxFps": 30, "stayAwake": false,
             "control": false, "showTouches": true, "audio": false, "audioDup": true,
             "powerOffOnClose": true})",
         {"control=false", "audio=false", "max_size=1024", "video_bit_rate=4000000", "max_fps=30",
          "power_off_on_close=true"}},
        {R"({"maxSize": 0, "bitRate": 8000000, "maxFps": 0, "stayAwake": false,
             "showTouches": true, "audioDup": true, "unknown": [1, 2]})",
         {"audio_codec=raw", "audio_dup=true", "show_touches=true"}},
        {R"({"maxSize": 4294967295, "bitRate": 0, "maxFps": 1, "stayAwake": false})",
         {"audio_codec=raw", "max_size=4294967295", "video_bit_rate=0", "max_fps=1"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tail(server_arguments("R58", 1, decode(c.options))), c.args) << c.options;
}

TEST(SessionOptions, FixedHeadOfTheCommandLineAndTheScid) {
    // The number 6699 is 0x1a2b and is padded to eight hex digits in lower case. The serial keeps
    // its space and remains one argument.
    auto args = server_arguments(
        "R58 M", 6699, decode(R"({"maxSize":0,"bitRate":8000000,"maxFps":0,"stayAwake":false})"));
    std::vector<std::string> head(args.begin(), args.begin() + 11);
    EXPECT_EQ(head, (std::vector<std::string>{
                        "-s", "R58 M", "shell", "CLASSPATH=/data/local/tmp/talvio-server-5.0.1.jar",
                        "app_process", "/", "com.genymobile.scrcpy.Server", "5.0.1",
                        "scid=00001a2b", "log_level=info", "tunnel_forward=true"}));
    EXPECT_EQ(scid_text(0x7FFFFFFF), "7fffffff");
    EXPECT_EQ(scid_text(0), "00000000");
}

TEST(SessionOptions, DecodingErrors) {
    struct Case {
        const char* options;
        // Names that occurred more than once in the JSON text. They are handed over beside the
        // parsed value and lead to an error even when that value is complete.
        std::vector<std::string> duplicates;
        const char* error;
    };
    // The numbers must be whole and lie between 0 and 4,294,967,295, so -1 and 4,294,967,296 fall
    // just outside on either side. A null does not count as a left-out field, not even for the
    // optional audio.
    const Case cases[] = {
        {R"({"bitRate": 1, "maxFps": 1, "stayAwake": true})", {}, "missing field `maxSize`"},
        {R"({"maxSize": 1, "bitRate": 1, "maxFps": 1})", {}, "missing field `stayAwake`"},
        {R"({"maxSize": -1, "bitRate": 1, "maxFps": 1, "stayAwake": true})",
         {},
         "invalid value: integer `-1`, expected u32"},
        {R"({"maxSize": 4294967296, "bitRate": 1, "maxFps": 1, "stayAwake": true})",
         {},
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"maxSize": 1.5, "bitRate": 1, "maxFps": 1, "stayAwake": true})",
         {},
         "invalid type: floating point `1.5`, expected u32"},
        {R"({"maxSize": "1", "bitRate": 1, "maxFps": 1, "stayAwake": true})",
         {},
         "invalid type: string \"1\", expected u32"},
        {R"({"maxSize": 1, "bitRate": 1, "maxFps": 1, "stayAwake": 1})",
         {},
         "invalid type: integer `1`, expected a boolean"},
        {R"({"maxSize": 1, "bitRate": 1, "maxFps": 1, "stayAwake": true, "audio": null})",
         {},
         "invalid type: null, expected a boolean"},
        {R"({"maxSize": 1, "bitRate": 1, "maxFps": 1, "stayAwake": true})",
         {"bitRate"},
         "duplicate field `bitRate`"},
    };
    for (const Case& c : cases) {
        auto options = decode_session_options(Json::parse(c.options), c.duplicates);
        ASSERT_FALSE(options) << c.options;
        EXPECT_EQ(options.error(), c.error);
    }
    // A repeated member the options do not know is ignored.
    EXPECT_TRUE(decode_session_options(
        Json::parse(R"({"maxSize": 1, "bitRate": 1, "maxFps": 1, "stayAwake": true})"), {"extra"}));
}

// White space around the number and a single plus sign are accepted, but the rest must be decimal
// digits that fit in 64 bits. The largest such number passes, and one more gives no value instead
// of wrapping to 0.
TEST(Deploy, RemoteSizeAnswers) {
    EXPECT_EQ(parse_remote_size("90312\n"), 90312u);
    EXPECT_EQ(parse_remote_size("  +90312 \r\n"), 90312u);
    EXPECT_EQ(parse_remote_size("18446744073709551615"), UINT64_MAX);
    for (const char* bad : {"", "\n", "stat: '/data/local/tmp/x': No such file or directory", "-5",
                            "12 34", "++1", "18446744073709551616", "0x10"})
        EXPECT_EQ(parse_remote_size(bad), std::nullopt) << bad;
}

TEST(Scid, SipHashMatchesItsReferenceVectors) {
    // Key 00..0f; messages 00, 00 01, ... as in the SipHash paper's test set.
    std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    std::vector<std::uint8_t> message;
    EXPECT_EQ(siphash(2, 4, k0, k1, message), 0x726fdb47dd0e0e31ULL);
    // Fifteen bytes make one full 8-byte word and seven left over, so this message covers both the
    // main loop and the tail. The empty one before it has neither.
    for (std::uint8_t i = 0; i < 15; ++i) message.push_back(i);
    EXPECT_EQ(siphash(2, 4, k0, k1, message), 0xa129ca6149be45e5ULL);
    // Session ids are 31-bit and differ between starts.
    std::uint32_t a = new_scid(), b = new_scid();
    // The top bit must be clear, so an id never exceeds the 7fffffff tried above.
    EXPECT_LE(a, 0x7FFFFFFFu);
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace talvio
