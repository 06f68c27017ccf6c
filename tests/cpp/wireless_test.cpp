/*
 * Checks how a phone is moved from USB to a Wi-Fi connection: finding its address in the routing
 * table, forming the target for adb, and running the adb commands in order. FakeAdb stands in for
 * the real program. It maps a whole command line to an answer and keeps a list of calls, so the
 * tests can check both the result and what was run. An error from a run is passed on as it is,
 * while a run that succeeds may still be judged by its text.
 */
#include "lib/wireless.hpp"

#include <gtest/gtest.h>

#include <map>

namespace talvio {
namespace {

TEST(Wireless, AddressFromTheRoutingTable) {
    struct Case {
        // A view with its own length, so that a case can hold a NUL byte. The one with \0 gives
        // its length of 32 by hand, since a plain literal would be cut at the NUL.
        std::string_view routes;
        std::optional<std::string> address;
    };
    // The first line with a wlan device and a usable src wins; rmnet and eth lines don't count,
    // but p2p-wlan0-0 does. Fields may be split by tabs or no-break spaces, "source" is not taken
    // for src, and the first src of a line is the one read. An address needs exactly four numbers
    // up to 255 without leading zeros.
    const Case cases[] = {
        {"192.168.1.0/24 dev wlan0 proto kernel scope link src 192.168.1.42\n", "192.168.1.42"},
        {"10.0.0.0/8 dev rmnet_data0 proto kernel scope link src 10.1.2.3\n"
         "192.168.0.0/16 dev eth0 src 192.168.5.5\n",
         std::nullopt},
        {"", std::nullopt},
        // A wlan line without a usable src is passed over for the next one.
        {"default dev wlan0 src\n192.168.1.0/24 dev wlan1 scope link\n"
         "10.0.0.0/24 dev p2p-wlan0-0 src 10.0.0.7\r\n172.16.0.0/12 dev wlan0 src 172.16.0.9\n",
         "10.0.0.7"},
        {"192.168.1.0/24\tdev wlan0  proto kernel\u00a0src  192.168.1.50", "192.168.1.50"},
        {"192.168.1.0/24 dev wlan0 source 1.2.3.4 src 192.168.1.51 src 9.9.9.9", "192.168.1.51"},
        // Only a dotted IPv4 address is an address to connect to; a line with anything else
        // after src is passed over too.
        {"192.168.1.168.1.0/23 dev wlan0 proto kernel scope link src 192.12\n", std::nullopt},
        {"default dev wlan0 src 192.168.1.300\ndefault dev wlan0 src 10.0.0.256\n", std::nullopt},
        {"default dev wlan0 src 192.168.001.042\n", std::nullopt},
        {"default dev wlan0 src -s\ndefault dev wlan0 src fe80::1\n", std::nullopt},
        {"default dev wlan0 src 1.2.3.4x\ndefault dev wlan0 src 1.2.3.4.5\n", std::nullopt},
        {std::string_view("default dev wlan0 src 1.2.3.4\0x\n", 32), std::nullopt},
        {"default dev wlan0 src 1.2.3\n10.0.0.0/24 dev wlan1 src 10.0.0.5\n", "10.0.0.5"},
        {"default dev wlan0 src 0.0.0.0\n", "0.0.0.0"},
        {"default dev wlan0 src 255.255.255.255\n", "255.255.255.255"},
    };
    for (const Case& c : cases) EXPECT_EQ(wifi_address(c.routes), c.address) << c.routes;
}

TEST(Wireless, ConnectTarget) {
    // Port 5555 is added where none is given. A host name is treated like an address, and a port
    // that is there is kept.
    EXPECT_EQ(connect_target("192.168.1.42"), "192.168.1.42:5555");
    EXPECT_EQ(connect_target("192.168.1.42:5556"), "192.168.1.42:5556");
    EXPECT_EQ(connect_target("pixel.local"), "pixel.local:5555");
    EXPECT_EQ(connect_target("[fe80::1]:5555"), "[fe80::1]:5555");
}

// A fake adb that answers by command line and records every call.
struct FakeAdb {
    using Answers = std::map<std::string, std::expected<std::string, std::string>>;
    // Without answers each call fails, which suits tests where adb must not run.
    explicit FakeAdb(Answers a = {}) : answers(std::move(a)) {}
    Answers answers;
    // Command lines in the order they were run, including those without an answer.
    std::vector<std::string> calls;

    // The returned function points back to this object, so the FakeAdb has to outlive it.
    AdbRunner runner() {
        return
            [this](
                const std::optional<std::string>& serial,
                const std::vector<std::string>& args) -> std::expected<std::string, std::string> {
                // Joins the parts with single spaces: serial R58 with tcpip and 5555 becomes "-s
                // R58 tcpip 5555", and without a serial there is no leading space.
                std::string call = serial ? "-s " + *serial : "";
                for (const auto& a : args) call += (call.empty() ? "" : " ") + a;
                calls.push_back(call);
                auto found = answers.find(call);
                // The command line goes into the error, so a test that meets an unplanned call
                // shows which one it was.
                if (found == answers.end()) return std::unexpected("unexpected call: " + call);
                return found->second;
            };
    }
};

const char* kWifiRoutes = "192.168.1.0/24 dev wlan0 proto kernel scope link src 192.168.1.42\n";

TEST(Wireless, EnableSwitchesToTcpThenConnects) {
    FakeAdb adb(
        FakeAdb::Answers{{"-s R58 shell ip route", kWifiRoutes},
                         {"-s R58 tcpip 5555", "restarting in TCP mode port: 5555\n"},
                         {"connect 192.168.1.42:5555", "connected to 192.168.1.42:5555\n"}});
    bool settled = false;
    // The callback stands in for the pause around the restart in TCP mode, so the test need not
    // wait. The test checks that it ran, not at which point.
    auto result = enable_wireless(adb.runner(), "R58", [&] { settled = true; });
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, "192.168.1.42:5555");
    EXPECT_TRUE(settled);
    // The address is read before the switch to TCP. The last call has no serial, because it names
    // the phone by its network address.
    EXPECT_EQ(adb.calls, (std::vector<std::string>{"-s R58 shell ip route", "-s R58 tcpip 5555",
                                                   "connect 192.168.1.42:5555"}));
}

TEST(Wireless, EnableFailures) {
    // The only route is over rmnet0, so there is no Wi-Fi address, and the phone is not switched
    // to TCP for nothing.
    FakeAdb no_wifi(
        FakeAdb::Answers{{"-s R58 shell ip route", "10.0.0.0/8 dev rmnet0 src 10.0.0.2\n"}});
    EXPECT_EQ(
        enable_wireless(no_wifi.runner(), "R58", [] {}).error(),
        "The phone doesn't seem to be on Wi-Fi. Connect it to the same network as this computer.");
    EXPECT_EQ(no_wifi.calls.size(), 1u);  // tcpip never ran

    // There is no answer for connect: had it been tried after the failed tcpip, the error would
    // read "unexpected call" instead.
    FakeAdb tcpip_fails(FakeAdb::Answers{
        {"-s R58 shell ip route", kWifiRoutes},
        {"-s R58 tcpip 5555", std::unexpected("adb tcpip 5555 failed: error: closed")}});
    EXPECT_EQ(enable_wireless(tcpip_fails.runner(), "R58", [] {}).error(),
              "adb tcpip 5555 failed: error: closed");

    FakeAdb route_fails(FakeAdb::Answers{
        {"-s R58 shell ip route", std::unexpected("adb shell ip route failed: x")}});
    EXPECT_EQ(enable_wireless(route_fails.runner(), "R58", [] {}).error(),
              "adb shell ip route failed: x");
}

TEST(Wireless, ConnectAnswers) {
    struct Case {
        const char* address;
        const char* call;
        // What adb gives back; an expected value means the run itself succeeded, even if its text
        // says that the connection failed.
        std::expected<std::string, std::string> answer;
        std::expected<std::string, std::string> result;
    };
    // Both "connected to" and "already connected to" count as success and yield the target. For
    // the refused connection the text loses its line break and is wrapped with the target and a
    // hint, while a failed run keeps its own error.
    const Case cases[] = {
        {"192.168.1.42", "connect 192.168.1.42:5555", "connected to 192.168.1.42:5555\n",
         "192.168.1.42:5555"},
        {"192.168.1.42:5556", "connect 192.168.1.42:5556",
         "already connected to 192.168.1.42:5556\n", "192.168.1.42:5556"},
        {"10.0.0.9", "connect 10.0.0.9:5555",
         "failed to connect to '10.0.0.9:5555': Connection refused\n",
         std::unexpected(
             "Could not connect to 10.0.0.9:5555: failed to connect to '10.0.0.9:5555': "
             "Connection refused. Check that the phone and computer are on the same Wi-Fi.")},
        {"h", "connect h:5555", std::unexpected("adb connect h:5555 failed: boom"),
         std::unexpected("adb connect h:5555 failed: boom")},
    };
    for (const Case& c : cases) {
        FakeAdb adb({{c.call, c.answer}});
        EXPECT_EQ(connect_wireless(adb.runner(), c.address), c.result) << c.address;
        // Exactly one call, so a failure is not retried.
        EXPECT_EQ(adb.calls, std::vector<std::string>{c.call});
    }
}

TEST(Wireless, AddressesThatLookLikeOptionsNeverReachAdb) {
    FakeAdb adb;
    // Adding the port does not hide the leading dash, so "-L" is refused as "-L:5555". Disconnect
    // adds no port and quotes its input unchanged.
    EXPECT_EQ(connect_wireless(adb.runner(), "-L").error(), "\"-L:5555\" is not an address.");
    EXPECT_EQ(disconnect_wireless(adb.runner(), "--help").error(), "\"--help\" is not an address.");
    EXPECT_TRUE(adb.calls.empty());
}

TEST(Wireless, DisconnectReportsOnlyAFailedRun) {
    // The text says there is no such device, but the run succeeded. The phone is not connected
    // either way, so that counts as done.
    FakeAdb ok(
        FakeAdb::Answers{{"disconnect 1.2.3.4:5555", "error: no such device '1.2.3.4:5555'\n"}});
    EXPECT_TRUE(disconnect_wireless(ok.runner(), "1.2.3.4:5555"));
    FakeAdb failing(FakeAdb::Answers{
        {"disconnect x", std::unexpected("adb disconnect x failed: error: no such device 'x'")}});
    EXPECT_EQ(disconnect_wireless(failing.runner(), "x").error(),
              "adb disconnect x failed: error: no such device 'x'");
}

}  // namespace
}  // namespace talvio
