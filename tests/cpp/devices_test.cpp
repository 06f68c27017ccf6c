/*
 * Checks how the text printed by adb devices -l becomes device records with advice for the user,
 * and how the listing call deals with the adb server. The parsing tests feed in fixed text and
 * compare fields or JSON. The listing tests replace adb with a callable and watch which commands
 * it receives, using a guarded flag that remembers whether the server has been started. They cover
 * a failed start, a retry after a delay, a poisoned flag and overlapping callers.
 */
#include "lib/devices.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace talvio {
namespace {

const char* kOffline =
    "The phone is offline. Reconnect the cable, or turn USB debugging off and on again.";
const char* kUnauthorized =
    "Unlock the phone and tap \"Allow\" on the USB debugging prompt. If no prompt appears, unplug "
    "and reconnect the cable.";
const char* kNoPermission =
    "No permission to access the device. On Linux, add a udev rule for Android devices.";

TEST(DeviceList, ParsesEachLineOfTheListing) {
    auto devices = parse_device_list(
        "List of devices attached\n"
        "R58M123ABC             device usb:1-1 product:a52qnsxx model:SM_A525F device:a52q "
        "transport_id:1\n"
        "emulator-5554\toffline transport_id:3\n"
        "192.168.1.42:5555      device product:panther model:Pixel_7 device:panther "
        "transport_id:4\n"
        "adb-R58M-xYz._adb-tls-connect._tcp  unauthorized transport_id:5\n"
        "0123456789ABCDEF       no permissions (missing udev rules? user is in the plugdev group); "
        "see [http://developer.android.com/tools/device.html]\n"
        "ZY22 recovery model: device:x\n"
        "\n"
        "loneword\n");
    // Eight lines follow the header, but the blank line and the one with a single word give no
    // device.
    ASSERT_EQ(devices.size(), 6u);
    struct Expected {
        const char* serial;
        const char* state;
        std::optional<std::string> model;
        bool wireless;
        std::optional<std::string> hint;
    };
    // Underscores in a model become spaces. An address with a port or a name ending in
    // _adb-tls-connect._tcp counts as wireless. The state is one word, so "no permissions" is kept
    // as "no". An empty model stays an empty string, distinct from an absent one, and a state
    // without its own advice is quoted in a general hint.
    const Expected expected[] = {
        {"R58M123ABC", "device", "SM A525F", false, std::nullopt},
        {"emulator-5554", "offline", std::nullopt, false, kOffline},
        {"192.168.1.42:5555", "device", "Pixel 7", true, std::nullopt},
        {"adb-R58M-xYz._adb-tls-connect._tcp", "unauthorized", std::nullopt, true, kUnauthorized},
        {"0123456789ABCDEF", "no", std::nullopt, false, kNoPermission},
        {"ZY22", "recovery", "", false, "Device state is \"recovery\"."},
    };
    for (std::size_t i = 0; i < devices.size(); ++i) {
        SCOPED_TRACE(expected[i].serial);
        EXPECT_EQ(devices[i].serial, expected[i].serial);
        EXPECT_EQ(devices[i].state, expected[i].state);
        EXPECT_EQ(devices[i].model, expected[i].model);
        EXPECT_EQ(devices[i].wireless, expected[i].wireless);
        EXPECT_EQ(devices[i].hint, expected[i].hint);
    }
}

TEST(DeviceList, HeaderOnlyAndLineEnds) {
    EXPECT_TRUE(parse_device_list("List of devices attached\n\n").empty());
    EXPECT_TRUE(parse_device_list("").empty());
    // The first line is skipped whatever it says.
    EXPECT_TRUE(parse_device_list("R58M device\n").empty());
    // A carriage return left on a line would end up in the model, or turn "offline" into an
    // unknown state with a different hint. Comparing the JSON covers all the written fields at
    // once.
    auto unix_ends = parse_device_list("List of devices attached\nA device model:X_Y\nB offline\n");
    auto dos_ends =
        parse_device_list("List of devices attached\r\nA device model:X_Y\r\nB offline\r\n");
    ASSERT_EQ(unix_ends.size(), 2u);
    ASSERT_EQ(dos_ends.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ(device_json(unix_ends[i]), device_json(dos_ends[i]));
}

TEST(DeviceList, RecordsAsJsonWithKeysInOrder) {
    // An absent model or hint is written as null, so the keys are the same for both devices.
    auto devices = parse_device_list("List\nR58 device model:Pixel_8\nE offline\n");
    EXPECT_EQ(
        device_json(devices[0]).dump(),
        R"({"serial":"R58","state":"device","model":"Pixel 8","wireless":false,"hint":null})");
    EXPECT_EQ(
        device_json(devices[1]).dump(),
        std::string(R"({"serial":"E","state":"offline","model":null,"wireless":false,"hint":")") +
            kOffline + "\"}");
}

// A scripted adb: answers in turn, recording what it was asked.
struct ScriptedAdb {
    using Answers = std::vector<std::expected<std::string, std::string>>;
    // Answers are used up from the front, one per call, so they must be listed in the order the
    // calls are expected.
    explicit ScriptedAdb(Answers a) : answers(std::move(a)) {}
    Answers answers;
    std::vector<std::string> calls;
    std::mutex mutex;

    // The returned callable points back to this object, which must therefore outlive it.
    AdbRunner runner() {
        return
            [this](
                const std::optional<std::string>& serial,
                const std::vector<std::string>& args) -> std::expected<std::string, std::string> {
                std::lock_guard guard(mutex);
                // Each call is recorded as one line, such as "devices -l", with "-s" and the
                // serial in front when one is given.
                std::string call = serial ? "-s " + *serial + " " : "";
                for (const auto& a : args) call += a + " ";
                calls.push_back(call.substr(0, call.size() - 1));
                // The call is already recorded at this point, so one call too many shows in the
                // list as well as failing.
                if (answers.empty()) return std::unexpected("no answer scripted");
                auto next = answers.front();
                answers.erase(answers.begin());
                return next;
            };
    }
};

const std::string kListing = "List of devices attached\nR58 device model:A\n";

TEST(ListDevices, StartsTheServerOnceAfterItSucceeded) {
    Guarded<bool> started("adb start lock poisoned", false);
    // The answers serve, in turn, a failed start, a listing, a successful start and two more
    // listings. A failed start does not stop the listing that follows; it just leaves the flag
    // unset, so the next call starts the server again.
    ScriptedAdb adb(ScriptedAdb::Answers{std::unexpected("adb start-server failed: boom"), kListing,
                                         "", kListing, kListing});
    ASSERT_TRUE(list_devices(adb.runner(), started));
    ASSERT_TRUE(list_devices(adb.runner(), started));  // the failed start is tried again
    ASSERT_TRUE(list_devices(adb.runner(), started));
    EXPECT_EQ(adb.calls, (std::vector<std::string>{"start-server", "devices -l", "start-server",
                                                   "devices -l", "devices -l"}));
}

TEST(ListDevices, RetriesOnceWhenTheDaemonWasNotReady) {
    struct Case {
        std::string first_error;
        bool retried;
    };
    const Case cases[] = {
        {"adb devices -l failed: * daemon not running; starting now at tcp:5037", true},
        {"adb devices -l failed: ADB Server didn't ACK", true},
        {"adb devices -l failed: error: protocol fault", false},
        {"adb devices -l failed: DAEMON", false},  // the phrases are case-sensitive
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first_error);
        // The flag begins as true, so no start-server call takes the first answer and the scripted
        // error reaches the listing itself.
        Guarded<bool> started("poisoned", true);
        ScriptedAdb adb(ScriptedAdb::Answers{std::unexpected(c.first_error), kListing});
        auto begin = std::chrono::steady_clock::now();
        auto result = list_devices(adb.runner(), started);
        auto waited = std::chrono::steady_clock::now() - begin;
        if (c.retried) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(result->size(), 1u);
            EXPECT_EQ(adb.calls.size(), 2u);
            // The retry comes after a pause of at least half a second. Just the lower bound is
            // checked, since a busy machine can take longer.
            EXPECT_GE(waited, std::chrono::milliseconds(500));
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.first_error);
            // The second answer would have succeeded, so a single call proves that the error was
            // returned without a retry.
            EXPECT_EQ(adb.calls.size(), 1u);
        }
    }
    // A second failure is what the user sees.
    Guarded<bool> started("poisoned", true);
    // The first error contains "daemon" and so earns the retry; the text of the second one is
    // returned.
    ScriptedAdb adb(ScriptedAdb::Answers{std::unexpected("daemon starting"),
                                         std::unexpected("adb devices -l failed: still no")});
    EXPECT_EQ(list_devices(adb.runner(), started).error(), "adb devices -l failed: still no");
}

TEST(ListDevices, PoisonedStartFlagSkipsTheStart) {
    Guarded<bool> started("poisoned", false);
    // An exception leaving the callback poisons the flag. The value is still false, so a readable
    // flag would have led to a start.
    EXPECT_THROW(started.with([](bool&) { throw std::runtime_error("x"); }), std::runtime_error);
    ScriptedAdb adb(ScriptedAdb::Answers{kListing});
    ASSERT_TRUE(list_devices(adb.runner(), started));
    EXPECT_EQ(adb.calls, (std::vector<std::string>{"devices -l"}));
}

TEST(ListDevices, OverlappingCallsStartTheServerOnce) {
    Guarded<bool> started("poisoned", false);
    std::atomic<int> starts{0};
    // Answers by command rather than by turn, because the threads may interleave in any order.
    AdbRunner adb =
        [&](const std::optional<std::string>&,
            const std::vector<std::string>& args) -> std::expected<std::string, std::string> {
        if (args[0] == "start-server") {
            ++starts;
            // Keeps the first start open long enough for the other threads to arrive. Unless they
            // wait for it to finish, they would still find the flag false and start the server
            // again.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return "";
        }
        return kListing;
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { EXPECT_TRUE(list_devices(adb, started)); });
    // The threads use local variables by reference, so they must finish before the count is read
    // and the test returns.
    for (auto& t : threads) t.join();
    EXPECT_EQ(starts, 1);
}

}  // namespace
}  // namespace talvio
