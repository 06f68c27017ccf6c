// The stand-in `adb` of the phone simulator, run as a child exactly as Talvio runs it. Where
// no phone is involved its answers are compared with Debian's real adb.

#include <gtest/gtest.h>
#include <cstdio>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "ports.hpp"
#include "real_adb.hpp"
#include "stand_in.hpp"
#include "temp_dir.hpp"

namespace talvio::sim_testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Args = std::vector<std::string>;

// The absolute path on the phone; the file itself lies at the same path below the simulator's
// phone-P1 folder.
const std::string kJar = "/data/local/tmp/talvio-server-5.0.1.jar";
// A listing is this header, the rows and one empty line, so without phones it is the header and
// "\n".
const std::string kHeader = "List of devices attached\n";
// This wording holds while ADB_VENDOR_KEYS is unset, which StandIn::env() sees to. A case that
// sets the variable needs its own text.
const std::string kUnauthorized =
    "error: device unauthorized.\n"
    "This adb server's $ADB_VENDOR_KEYS is not set\n"
    "Try 'adb kill-server' if that seems wrong.\n"
    "Otherwise check for a confirmation dialog on your device.\n";

// Used for trace labels only. Nothing is quoted, so an argument with blanks in it looks like
// several.
std::string join(const Args& args) {
    std::string text;
    for (const auto& arg : args) text += (text.empty() ? "" : " ") + arg;
    return text;
}

// The newline that ends the text adds no empty entry: "a\nb\n" gives two lines and "" gives none.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> list;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) list.push_back(line);
    return list;
}

void expect_same(const ChildResult& got, const ChildResult& real, const Args& args) {
    // Names the command in each failure below, which matters when a whole table of commands passes
    // through here.
    SCOPED_TRACE("adb " + join(args));
    EXPECT_EQ(got.out, real.out);
    EXPECT_EQ(got.err, real.err);
    EXPECT_EQ(got.exit_code, real.exit_code);
}

// --- Compared with the real adb ------------------------------------------------------------

TEST(AgainstRealAdb, StartsItsServerListsNoPhonesAndStopsIt) {
    // Both programs get the same port because it appears in their notices. A free one also keeps
    // the test away from an adb server already using the default port.
    RealAdb real(free_port());
    StandIn sim(json{{"daemonRunning", false}});
    EnvChanges same_port{{"ANDROID_ADB_SERVER_PORT", std::to_string(real.port())}};

    const Args listing{"devices", "-l"};
    auto first = sim.run(listing, same_port);
    EXPECT_EQ(first.out, kHeader + "\n");
    EXPECT_EQ(first.err, fmt::format("* daemon not running; starting now at tcp:{}\n"
                                     "* daemon started successfully\n",
                                     real.port()));
    // The real adb is at its first run here too. Each step runs both programs once, so that their
    // servers stay at the same stage; an extra run of just one would shift the comparisons after
    // it.
    expect_same(first, real.run(listing), listing);
    // The server runs now: no more notices.
    expect_same(sim.run(listing, same_port), real.run(listing), listing);

    const Args stop{"kill-server"};
    expect_same(sim.run(stop, same_port), real.run(stop), stop);
    // The server is already gone, so the second stop has nothing to reach and reports a refused
    // connection. The text is spelled out here and then compared with the real adb as well.
    auto again = sim.run(stop, same_port);
    EXPECT_EQ(again.err,
              fmt::format("cannot connect to daemon at tcp:{}: Connection refused\n", real.port()));
    expect_same(again, real.run(stop), stop);
}

// The expected answers are not written down: the real adb gives them while the test runs, so a new
// case is just a list of arguments. Both sides keep their state through the whole table, so a
// command that stops the server or adds a device would change the answers to the cases after it.
TEST(AgainstRealAdb, AnswersWithoutPhonesAsItDoes) {
    RealAdb real(free_port());
    StandIn sim;
    ASSERT_EQ(real.run({"start-server"}).exit_code, 0);
    auto payload = (real.home() / "payload.bin").string();
    write_file(payload, "0123456789");
    auto apk = (real.home() / "app.apk").string();
    write_file(apk, "PK\x03\x04AndroidManifest.xml");
    // Named but never created, for the case of an install from a file that is not there.
    auto missing_apk = (real.home() / "missing.apk").string();
    // Nothing is expected to listen on a port that was just found free, so a connection to it is
    // refused at once.
    auto closed = "127.0.0.1:" + std::to_string(free_port());

    // Many commands appear both with and without "-s nope". The two forms fail for different
    // reasons, no device at all and no device of that name, and adb words them differently. Others
    // leave out an argument or give a bad one together with an unknown device, which shows which
    // of the two mistakes is reported first.
    const std::vector<Args> cases = {
        {"devices"},
        {"devices", "-l"},
        {"start-server"},
        {"shell", "true"},
        {"-s", "nope", "shell", "true"},
        {"-s", "nope", "shell", "ip", "route"},
        {"-s", "nope", "shell", "stat", "-c", "%s", kJar},
        {"-s", "first", "-s", "nope", "shell", "true"},
        {"-s"},
        {"tcpip", "5555"},
        {"-s", "nope", "tcpip", "5555"},
        {"-s", "nope", "tcpip"},
        {"-s", "nope", "tcpip", "abc"},
        {"-s", "nope", "forward", "tcp:27183", "localabstract:scrcpy_1234abcd"},
        {"forward", "tcp:27183", "localabstract:scrcpy_1234abcd"},
        {"-s", "nope", "forward", "--remove", "tcp:27183"},
        {"-s", "nope", "forward", "tcp:1"},
        {"forward", "--list"},
        {"push"},
        {"push", payload, "/data/local/tmp/x"},
        {"-s", "nope", "push", payload, kJar},
        {"features"},
        {"-s", "nope", "features"},
        {"-s", "nope", "shell", "cat > '/sdcard/Download/.talvio-0123456789abcdef.part'"},
        {"-s", "nope", "shell", "ls -1a '/sdcard/Download/'"},
        {"install"},
        {"install", "-r", apk},
        {"-s", "nope", "install", "-r", apk},
        {"-s", "nope", "install", "-r", missing_apk},
        {"-s", "nope", "install", "-r", payload},
        {"-s", "nope", "install", "-r"},
        {"connect", closed},
        {"connect", "127.0.0.1:abc"},
        {"connect", ":5555"},
        {"connect"},
        {"disconnect", closed},
        {"disconnect", "nope"},
        {"disconnect"},
        {"frobnicate"},
    };
    for (const auto& args : cases) expect_same(sim.run(args), real.run(args), args);
}

TEST(AgainstRealAdb, FailsLikeItWhenItsServerCannotStart) {
    HeldPort blocked;  // bound elsewhere: the server cannot listen, clients are refused
    RealAdb real(blocked.port());
    // With one TMPDIR for both, a path below it that appears in the messages reads the same on
    // both sides. It replaces the folder that StandIn::env() would set.
    EnvChanges same{{"ANDROID_ADB_SERVER_PORT", std::to_string(blocked.port())},
                    {"TMPDIR", real.home().string()}};
    struct Case {
        Args args;
        json scenario;
    };
    // `devices` has a scenario key of its own that counts failing runs, hence the 1. The other
    // commands fail through startServerFails, whose value is the reason to report. The last case
    // also names a missing file, so it shows that the server failure is what gets reported.
    const std::vector<Case> cases = {
        {{"devices", "-l"}, {{"devicesDaemonNotices", 1}}},
        {{"start-server"},
         {{"startServerFails",
           "could not install *smartsocket* listener: Address already in use"}}},
        {{"-s", "nope", "shell", "true"}, {{"startServerFails", "bind failed"}}},
        {{"-s", "nope", "features"}, {{"startServerFails", "bind failed"}}},
        {{"install", "-r", "/no/such/app.apk"}, {{"startServerFails", "bind failed"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("adb " + join(c.args));
        // A new folder for each case, so one case's failure count or server state does not reach
        // the next.
        StandIn sim(c.scenario);
        auto got = sim.run(c.args, same);
        auto expected = real.run(c.args);
        EXPECT_EQ(got.exit_code, expected.exit_code);
        EXPECT_EQ(got.out, expected.out);
        // Between these lines the real adb quotes its server's log, with times and pids. How
        // much of the start-up story it tells depends on how far its server got on a busy
        // machine (once seen: a single line), so the story is compared when it was told.
        auto got_lines = lines(got.err), real_lines = lines(expected.err);
        // Five lines are the least the checks below can index without overlap: 0 to 2 from the
        // front, 3 and 4 from the back.
        ASSERT_GE(got_lines.size(), 5u);
        // Only the text comparison is skipped; the exit code and stdout were already compared
        // above.
        if (real_lines.size() < 5) {
            std::printf("the real adb told less this time:\n%s\n", expected.err.c_str());
            continue;
        }
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got_lines[i], real_lines[i]);
        for (size_t i = 1; i <= 2; ++i)
            EXPECT_EQ(got_lines[got_lines.size() - i], real_lines[real_lines.size() - i]);
    }
}

// --- Listing -------------------------------------------------------------------------------

struct ListingCase {
    // Becomes part of the test's name, so it must be unique in the table and made of letters,
    // digits and underscores.
    std::string name;
    json phones;
    Args args;
    // The rows alone; the test adds the header and the closing empty line.
    std::string rows;
};

class Listing : public ::testing::TestWithParam<ListingCase> {};

// The whole output is compared, so column widths, word order and row order all count.
TEST_P(Listing, LaysOutLinesLikeAdb) {
    const auto& c = GetParam();
    StandIn sim(json{{"phones", c.phones}});
    auto result = sim.run(c.args);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, kHeader + c.rows + "\n");
}

// A serial is padded to 22 columns, then comes one blank: R58M40ABCDE has 11 characters and gets
// 12 blanks, the 24-character serial just one. Blanks and brackets in a model turn into
// underscores, so "moto g(7)" prints as moto_g_7_. Unless the scenario gives them, the usb path
// and transport id follow the phone's place in it: the third has usb:1-3 and id 3. Sorting moves
// rows but not ids, so emulator-5554, first in the scenario, is printed last with id 1. The
// unauthorized phone's model is not shown.
INSTANTIATE_TEST_SUITE_P(
    StandIn, Listing,
    ::testing::Values(
        ListingCase{"Empty", json::array(), {"devices", "-l"}, ""},
        ListingCase{
            "AllWords",
            {{{"serial", "R58M40ABCDE"},
              {"model", "Galaxy S21"},
              {"product", "o1sxeea"},
              {"device", "o1s"}}},
            {"devices", "-l"},
            "R58M40ABCDE            device usb:1-1 product:o1sxeea model:Galaxy_S21 device:o1s "
            "transport_id:1\n"},
        ListingCase{
            "StatesWithoutBanner",
            {{{"serial", "AAA1"}, {"state", "unauthorized"}, {"model", "Pixel 7"}},
             {{"serial", "BBB2"}, {"state", "offline"}},
             {{"serial", "CCC3"}, {"state", "no permissions"}},
             {{"serial", "DDD4"},
              {"state", "recovery"},
              {"model", "Pixel 7"},
              {"product", "panther"},
              {"device", "panther"}}},
            {"devices", "-l"},
            "AAA1                   unauthorized usb:1-1 transport_id:1\n"
            "BBB2                   offline usb:1-2 transport_id:2\n"
            "CCC3                   no permissions (user in plugdev group; are your udev rules "
            "wrong?); see [http://developer.android.com/tools/device.html] usb:1-3 "
            "transport_id:3\n"
            "DDD4                   recovery usb:1-4 product:panther model:Pixel_7 "
            "device:panther transport_id:4\n"},
        ListingCase{
            "UsbFirstThenBySerial",
            {{{"serial", "emulator-5554"},
              {"model", "sdk gphone64 x86 64"},
              {"product", "sdk_gphone64_x86_64"},
              {"device", "emu64x"}},
             {{"serial", "ZY22LONGSERIAL0123456789"},
              {"model", "moto g(7)"},
              {"product", "river"},
              {"device", "river"},
              {"transportId", 9},
              {"usb", "usb:3-2"}},
             {{"serial", "9A1"},
              {"model", "Mi 9T"},
              {"product", "davinci"},
              {"device", "davinci"},
              {"usb", ""}}},
            {"devices", "-l"},
            "9A1                    device product:davinci model:Mi_9T device:davinci "
            "transport_id:3\n"
            "ZY22LONGSERIAL0123456789 device usb:3-2 product:river model:moto_g_7_ device:river "
            "transport_id:9\n"
            "emulator-5554          device product:sdk_gphone64_x86_64 "
            "model:sdk_gphone64_x86_64 device:emu64x transport_id:1\n"},
        ListingCase{"Short",
                    {{{"serial", "R58M40ABCDE"}}, {{"serial", "X2"}, {"state", "unauthorized"}}},
                    {"devices"},
                    "R58M40ABCDE\tdevice\nX2\tunauthorized\n"}),
    [](const auto& info) { return info.param.name; });

class DaemonNotices : public ::testing::TestWithParam<int> {};

// Every run is a new process, so the count of failures has to survive from one to the next. With
// 3, runs one to three exit 1, the fourth reports that it started the server and lists the phone,
// and the fifth is silent.
TEST_P(DaemonNotices, FailTheFirstRunsThenStartTheServer) {
    const int failures = GetParam();
    StandIn sim(json{{"devicesDaemonNotices", failures}, {"phones", {{{"serial", "P1"}}}}});
    for (int run = 0; run < failures; ++run) {
        SCOPED_TRACE(run);
        auto result = sim.run({"devices", "-l"});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        // Only the start and the end of the text are fixed; what lies between is left open. Port
        // 5037 is adb's default, in force because StandIn::env() removes ANDROID_ADB_SERVER_PORT.
        EXPECT_TRUE(
            result.err.starts_with("* daemon not running; starting now at tcp:5037\n"
                                   "ADB server didn't ACK\n"))
            << result.err;
        EXPECT_TRUE(
            result.err.ends_with("* failed to start daemon\n"
                                 "adb: failed to check server version: cannot connect to daemon\n"))
            << result.err;
    }
    // The first run after the failures must do the listing as well as start the server. With 0
    // failures the server counts as running from the outset, so no notices are expected.
    auto started = sim.run({"devices", "-l"});
    EXPECT_EQ(started.exit_code, 0);
    // The blank after P1 makes sure the serial ends there.
    EXPECT_TRUE(started.out.starts_with(kHeader + "P1 ")) << started.out;
    EXPECT_EQ(started.err, failures == 0 ? ""
                                         : "* daemon not running; starting now at tcp:5037\n"
                                           "* daemon started successfully\n");
    // Checks that the start is remembered and the failures do not begin again.
    auto settled = sim.run({"devices", "-l"});
    EXPECT_EQ(settled.exit_code, 0);
    EXPECT_EQ(settled.err, "");
}

// 0 is the case without failures, 1 the shortest run of them, and 3 shows that the count goes down
// by one per run.
INSTANTIATE_TEST_SUITE_P(StandIn, DaemonNotices, ::testing::Values(0, 1, 3));

// --- Choosing a device ---------------------------------------------------------------------

struct RefusalCase {
    std::string name;
    json phones;
    Args args;
    EnvChanges env;
    int exit_code;
    // Kept apart from `err` because adb prints some of its errors on stdout, those of push among
    // them.
    std::string out;
    std::string err;
};

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

// All three results are compared in full, so an error on the wrong stream fails even when its
// words are right.
TEST_P(Refusals, AnswerWithAdbsTexts) {
    const auto& c = GetParam();
    StandIn sim(json{{"phones", c.phones}});
    auto result = sim.run(c.args, c.env);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
}

// P2 has an address of its own, so the route that is printed shows which phone answered. As the
// second phone it also gets the path usb:1-2, which one case uses in place of a serial.
const json kTwoPhones = {{{"serial", "P1"}}, {{"serial", "P2"}, {"wifiIp", "10.1.2.3"}}};

// The same refusal looks different from command to command: shell says "error:", forward says
// "adb: error:", and push adds the failed feature query and writes to stdout. The push case names
// a local file that does not exist, so it also checks that the choice of phone is settled before
// the file is looked at. Exit code 127 in the last case is the shell's own code for a command it
// cannot find; the other failures exit 1.
INSTANTIATE_TEST_SUITE_P(
    StandIn, Refusals,
    ::testing::Values(
        RefusalCase{"UnknownSerial",
                    kTwoPhones,
                    {"-s", "P9", "shell", "true"},
                    {},
                    1,
                    "",
                    "error: device 'P9' not found\n"},
        RefusalCase{"MoreThanOne",
                    kTwoPhones,
                    {"shell", "ip", "route"},
                    {},
                    1,
                    "",
                    "error: more than one device/emulator\n"},
        RefusalCase{"MoreThanOneForward",
                    kTwoPhones,
                    {"forward", "tcp:27183", "localabstract:scrcpy_1"},
                    {},
                    1,
                    "",
                    "adb: error: more than one device/emulator\n"},
        RefusalCase{"MoreThanOnePushOnStdout",
                    kTwoPhones,
                    {"push", "/no/such/payload", kJar},
                    {},
                    1,
                    "adb: error: failed to get feature set: more than one device/emulator\n",
                    ""},
        RefusalCase{"AndroidSerialChooses",
                    kTwoPhones,
                    {"shell", "ip", "route"},
                    {{"ANDROID_SERIAL", "P2"}},
                    0,
                    "10.1.2.0/24 dev wlan0 proto kernel scope link src 10.1.2.3\n",
                    ""},
        RefusalCase{"UsbPathChooses",
                    kTwoPhones,
                    {"-s", "usb:1-2", "shell", "ip", "route"},
                    {},
                    0,
                    "10.1.2.0/24 dev wlan0 proto kernel scope link src 10.1.2.3\n",
                    ""},
        RefusalCase{"Unauthorized",
                    {{{"serial", "U1"}, {"state", "unauthorized"}}},
                    {"-s", "U1", "shell", "true"},
                    {},
                    1,
                    "",
                    kUnauthorized},
        RefusalCase{"UnauthorizedTcpip",
                    {{{"serial", "U1"}, {"state", "unauthorized"}}},
                    {"tcpip", "5555"},
                    {},
                    1,
                    "",
                    kUnauthorized},
        RefusalCase{"UnauthorizedQuotesVendorKeys",
                    {{{"serial", "U1"}, {"state", "unauthorized"}}},
                    {"shell", "true"},
                    {{"ADB_VENDOR_KEYS", "/keys"}},
                    1,
                    "",
                    "error: device unauthorized.\n"
                    "This adb server's $ADB_VENDOR_KEYS is /keys\n"
                    "Try 'adb kill-server' if that seems wrong.\n"
                    "Otherwise check for a confirmation dialog on your device.\n"},
        RefusalCase{"Offline",
                    {{{"serial", "O1"}, {"state", "offline"}}},
                    {"-s", "O1", "shell", "ip", "route"},
                    {},
                    1,
                    "",
                    "error: device offline\n"},
        RefusalCase{"NoPermissions",
                    {{{"serial", "N1"}, {"state", "no permissions"}}},
                    {"-s", "N1", "tcpip", "5555"},
                    {},
                    1,
                    "",
                    "error: insufficient permissions for device: user in plugdev group; are your "
                    "udev rules wrong?\nSee [http://developer.android.com/tools/device.html] for "
                    "more information\n"},
        RefusalCase{"Sideload",
                    {{{"serial", "S1"}, {"state", "sideload"}}},
                    {"shell", "true"},
                    {},
                    1,
                    "",
                    "error: closed\n"},
        RefusalCase{"TcpipRefused",
                    {{{"serial", "T1"}, {"tcpip", "device does not allow TCP"}}},
                    {"-s", "T1", "tcpip", "5555"},
                    {},
                    1,
                    "",
                    "error: device does not allow TCP\n"},
        RefusalCase{"UnknownShellCommand",
                    {{{"serial", "P1"}}},
                    {"shell", "frobnicate", "/sdcard"},
                    {},
                    127,
                    "",
                    "/system/bin/sh: frobnicate: inaccessible or not found\n"}),
    [](const auto& info) { return info.param.name; });

// --- The phone's shell ---------------------------------------------------------------------

struct RouteCase {
    std::string name;
    // Merged with nothing, so each case has to give the serial P1 that the test asks for.
    json phone;
    std::string routes;
};

class Routes : public ::testing::TestWithParam<RouteCase> {};

// An empty `routes` still means success: a phone without Wi-Fi prints nothing and exits 0.
TEST_P(Routes, AreWhatIpRoutePrints) {
    const auto& c = GetParam();
    StandIn sim(json{{"phones", {c.phone}}});
    auto result = sim.run({"-s", "P1", "shell", "ip", "route"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, c.routes);
}

INSTANTIATE_TEST_SUITE_P(
    StandIn, Routes,
    ::testing::Values(
        RouteCase{"Default",
                  {{"serial", "P1"}},
                  "192.168.1.0/24 dev wlan0 proto kernel scope link src 192.168.1.101\n"},
        RouteCase{"FromWifiIp",
                  {{"serial", "P1"}, {"wifiIp", "10.20.30.40"}},
                  "10.20.30.0/24 dev wlan0 proto kernel scope link src 10.20.30.40\n"},
        RouteCase{"Given",
                  {{"serial", "P1"},
                   {"routes", "default via 10.0.0.1 dev rmnet0\n10.0.0.0/8 dev rmnet0 scope link"}},
                  "default via 10.0.0.1 dev rmnet0\n10.0.0.0/8 dev rmnet0 scope link\n"},
        RouteCase{"NoWifi", {{"serial", "P1"}, {"wifiIp", nullptr}}, ""}),
    [](const auto& info) { return info.param.name; });

// --- Wi-Fi debugging -----------------------------------------------------------------------

TEST(StandIn, TcpipThenConnectAddsAWirelessDeviceUntilDisconnected) {
    // One StandIn serves all the steps, and each step builds on the state the ones before it left,
    // so their order is part of the test.
    StandIn sim(json{{"phones",
                      {{{"serial", "R58M40ABCDE"},
                        {"model", "Galaxy S21"},
                        {"product", "o1sxeea"},
                        {"device", "o1s"},
                        {"wifiIp", "192.168.1.42"}}}}});
    const std::string usb_row =
        "R58M40ABCDE            device usb:1-1 product:o1sxeea model:Galaxy_S21 device:o1s "
        "transport_id:1\n";
    // The same phone reached a second way: the address stands in for the serial, there is no usb
    // word, and the transport id is the next one after the cable's.
    const std::string wifi_row =
        "192.168.1.42:5555      device product:o1sxeea model:Galaxy_S21 device:o1s "
        "transport_id:2\n";
    struct Step {
        Args args;
        int exit_code;
        std::string out;
        // The default lets a step that expects nothing on stderr leave this out.
        std::string err = "";
    };
    // The first connect fails because the phone is not yet in TCP mode, and adb still exits 0 with
    // the message on stdout. After tcpip, a connect without a port uses 5555. While both
    // transports exist, a shell without -s is ambiguous although there is just one phone. The
    // second disconnect finds nothing and exits 1. The connect just before kill-server is needed:
    // without it the last listing could not show that a stopped server loses its wireless devices.
    const std::vector<Step> steps = {
        {{"connect", "192.168.1.42:5555"},
         0,
         "failed to connect to '192.168.1.42:5555': Connection refused\n"},
        {{"-s", "R58M40ABCDE", "tcpip", "5555"}, 0, "restarting in TCP mode port: 5555\n"},
        {{"connect", "192.168.1.42"}, 0, "connected to 192.168.1.42:5555\n"},
        {{"connect", "192.168.1.42:5555"}, 0, "already connected to 192.168.1.42:5555\n"},
        {{"devices", "-l"}, 0, kHeader + usb_row + wifi_row + "\n"},
        {{"-s", "192.168.1.42:5555", "shell", "ip", "route"},
         0,
         "192.168.1.0/24 dev wlan0 proto kernel scope link src 192.168.1.42\n"},
        {{"shell", "true"}, 1, "", "error: more than one device/emulator\n"},
        {{"disconnect", "192.168.1.42:5555"}, 0, "disconnected 192.168.1.42:5555\n"},
        {{"devices", "-l"}, 0, kHeader + usb_row + "\n"},
        {{"disconnect", "192.168.1.42:5555"}, 1, "", "error: no such device '192.168.1.42:5555'\n"},
        {{"connect", "192.168.1.42:5555"}, 0, "connected to 192.168.1.42:5555\n"},
        // TCP transports belong to the server and end with it.
        {{"kill-server"}, 0, ""},
        {{"devices", "-l"},
         0,
         kHeader + usb_row + "\n",
         "* daemon not running; starting now at tcp:5037\n* daemon started successfully\n"},
    };
    // A failed step does not end the loop, so later failures may just follow from the first one
    // reported.
    for (const auto& step : steps) {
        SCOPED_TRACE("adb " + join(step.args));
        auto result = sim.run(step.args);
        EXPECT_EQ(result.exit_code, step.exit_code);
        EXPECT_EQ(result.out, step.out);
        EXPECT_EQ(result.err, step.err);
    }
}

struct ConnectCase {
    std::string name;
    json scenario;
    std::string out;
    std::string listed;  // the address's row in `devices -l`, empty when not listed
};

class ConnectAnswers : public ::testing::TestWithParam<ConnectCase> {};

// Checks both what connect says and what it leaves behind, since either can be right without the
// other.
TEST_P(ConnectAnswers, FollowTheScenario) {
    const auto& c = GetParam();
    StandIn sim(c.scenario);
    auto result = sim.run({"connect", "10.0.0.5:5555"});
    EXPECT_EQ(result.exit_code, 0);  // adb 29 exits 0 even when it failed to connect
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, c.out);
    auto listing = sim.run({"devices", "-l"}).out;
    // The empty value needs a branch of its own: searching for an empty string always succeeds, so
    // the other check would prove nothing.
    if (c.listed.empty())
        EXPECT_EQ(listing.find("10.0.0.5"), std::string::npos) << listing;
    else
        EXPECT_NE(listing.find(c.listed), std::string::npos) << listing;
}

// An address listed as reachable takes a connection straight away, with no tcpip call first.
const json kReachablePhone = {{"serial", "P1"}, {"reachable", {"10.0.0.5:5555"}}};

// An entry under "connect" overrides what the phones would answer: the reachable phone is refused
// when the entry says so, and other text becomes the reason for the failure. "connected" for an
// address that no phone has leaves an offline row without product words. "already" lists the
// device although this test has not connected before. Wireless rows get id 2 because P1 holds id
// 1.
INSTANTIATE_TEST_SUITE_P(
    StandIn, ConnectAnswers,
    ::testing::Values(
        ConnectCase{"NobodyThere",
                    {{"phones", {{{"serial", "P1"}}}}},
                    "failed to connect to '10.0.0.5:5555': Connection refused\n",
                    ""},
        ConnectCase{"Reachable",
                    {{"phones", {kReachablePhone}}},
                    "connected to 10.0.0.5:5555\n",
                    "10.0.0.5:5555          device product:sim_phone model:Sim_Phone device:sim "
                    "transport_id:2\n"},
        ConnectCase{"Refused",
                    {{"phones", {kReachablePhone}}, {"connect", {{"10.0.0.5:5555", "refused"}}}},
                    "failed to connect to '10.0.0.5:5555': Connection refused\n",
                    ""},
        ConnectCase{"OtherReason",
                    {{"connect", {{"10.0.0.5:5555", "Connection timed out"}}}},
                    "failed to connect to '10.0.0.5:5555': Connection timed out\n",
                    ""},
        ConnectCase{
            "ConnectedToNoPhone",
            {{"phones", {{{"serial", "P1"}}}}, {"connect", {{"10.0.0.5:5555", "connected"}}}},
            "connected to 10.0.0.5:5555\n",
            "10.0.0.5:5555          offline transport_id:2\n"},
        ConnectCase{"Already",
                    {{"phones", {kReachablePhone}}, {"connect", {{"10.0.0.5:5555", "already"}}}},
                    "already connected to 10.0.0.5:5555\n",
                    "10.0.0.5:5555          device product:sim_phone"}),
    [](const auto& info) { return info.param.name; });

// --- Files ---------------------------------------------------------------------------------

TEST(StandIn, PushedFileIsWhatStatMeasures) {
    StandIn sim(json{{"phones", {{{"serial", "P1"}, {"reachable", {"10.0.0.5:5555"}}}}}});
    // The payload lies in the scratch folder, outside the phone's files, so the phone has it only
    // once it is pushed.
    auto payload = sim.scratch() / "talvio-server.jar";
    // The length is the number that stat must print later, so the two have to change together.
    write_file(payload, std::string(1234, 'j'));

    // Asked before the push, to show that the later size comes from the pushed file and not from
    // something already there.
    auto missing = sim.run({"-s", "P1", "shell", "stat", "-c", "%s", kJar});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, fmt::format("stat: '{}': No such file or directory\n", kJar));

    auto pushed = sim.run({"-s", "P1", "push", payload.string(), kJar});
    EXPECT_EQ(pushed.exit_code, 0) << pushed.out << pushed.err;
    // Speed and duration change from run to run, so a pattern accepts any digits in their places.
    // The file count and the 1234 bytes are still matched literally.
    EXPECT_TRUE(std::regex_match(
        pushed.out,
        std::regex(payload.string() +
                   R"(: 1 file pushed, 0 skipped\. \d+\.\d MB/s \(1234 bytes in \d+\.\d{3}s\)\n)")))
        << pushed.out;
    EXPECT_EQ(read_file(sim.sim_dir() / "phone-P1" / "data/local/tmp/talvio-server-5.0.1.jar"),
              std::string(1234, 'j'));

    auto measured = sim.run({"-s", "P1", "shell", "stat", "-c", "%s", kJar});
    EXPECT_EQ(measured.exit_code, 0);
    EXPECT_EQ(measured.out, "1234\n");

    // Over Wi-Fi it is the same phone with the same files.
    ASSERT_EQ(sim.run({"connect", "10.0.0.5:5555"}).out, "connected to 10.0.0.5:5555\n");
    EXPECT_EQ(sim.run({"-s", "10.0.0.5:5555", "shell", "stat", "-c", "%s", kJar}).out, "1234\n");

    // Into a folder, the file keeps its name.
    ASSERT_EQ(sim.run({"-s", "P1", "push", payload.string(), "/sdcard/"}).exit_code, 0);
    // The target was only "/sdcard/", so the name asked for here has to come from the local path.
    EXPECT_EQ(sim.run({"-s", "P1", "shell", "stat", "-c", "%s", "/sdcard/talvio-server.jar"}).out,
              "1234\n");

    // ".." cannot climb above the phone's root, so nothing lands outside its folder.
    ASSERT_EQ(sim.run({"-s", "P1", "push", payload.string(), "../../../../outside.jar"}).exit_code,
              0);
    // The four ".." have no effect at the root, which leaves phone-P1/outside.jar.
    EXPECT_TRUE(fs::exists(sim.sim_dir() / "phone-P1" / "outside.jar"));
    EXPECT_FALSE(fs::exists(sim.sim_dir().parent_path() / "outside.jar"));
}

struct PushFailure {
    std::string name;
    // Top-level scenario keys; the test adds the phone itself, so a "phones" key here would be
    // overwritten.
    json extra;
    std::string local;  // "" for the test's payload
    std::string remote;
    std::string out;  // {local} and {remote} are filled in
};

class PushFailures : public ::testing::TestWithParam<PushFailure> {};

// The errors are expected on stdout with an empty stderr, the reverse of what most other commands
// do.
TEST_P(PushFailures, ReportOnStdoutLikeAdb29) {
    const auto& c = GetParam();
    // The parameter is const, so the phone is added to a copy.
    json scenario = c.extra;
    scenario["phones"] = {{{"serial", "P1"}}};
    StandIn sim(scenario);
    auto payload = sim.scratch() / "payload.jar";
    write_file(payload, "jar");
    std::string local = c.local.empty() ? payload.string() : c.local;

    auto result = sim.run({"-s", "P1", "push", local, c.remote});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "");
    // The text comes from the table at run time, so fmt::runtime is needed in place of a format
    // checked at compile time. The arguments are named, so a text may use just one of them, as the
    // missing-file case does with {local}.
    EXPECT_EQ(result.out, fmt::format(fmt::runtime(c.out), fmt::arg("local", local),
                                      fmt::arg("remote", c.remote)));
    // A failed push must leave nothing behind, not even the phone's folder, which would otherwise
    // be created on the way to the target file.
    EXPECT_FALSE(fs::exists(sim.sim_dir() / "phone-P1"));
}

// The first case fails on the computer's side, before anything is sent. In the second the local
// file is fine and the scenario supplies the phone's reason, which is printed after "remote".
INSTANTIATE_TEST_SUITE_P(
    StandIn, PushFailures,
    ::testing::Values(
        PushFailure{"MissingLocalFile", json::object(), "/no/such/payload.jar", kJar,
                    "adb: error: cannot stat '{local}': No such file or directory\n"},
        PushFailure{"Scripted",
                    {{"pushFails", "couldn't create file: Read-only file system"}},
                    "",
                    "/system/app/x.jar",
                    "adb: error: failed to copy '{local}' to '{remote}': remote couldn't create "
                    "file: Read-only file system\n"}),
    [](const auto& info) { return info.param.name; });

// --- Device-side seams ---------------------------------------------------------------------
// Failures that need no device side running; the working forwards and server are in
// forward_test.cpp and mirror_server_test.cpp.

struct SeamCase {
    std::string name;
    // Like the extra keys of the push cases: top-level settings, to which the test adds phone P1.
    json extra;
    Args args;
    int exit_code;
    std::string err;
};

class Seams : public ::testing::TestWithParam<SeamCase> {};

// Here stdout must stay empty and the error goes to stderr, unlike a failed push.
TEST_P(Seams, FailLikeADeviceThatCannot) {
    const auto& c = GetParam();
    json scenario = c.extra;
    scenario["phones"] = {{{"serial", "P1"}}};
    StandIn sim(scenario);
    auto result = sim.run(c.args);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
}

// The first failure is scripted, so it does not depend on which ports are in use on the machine.
// The second needs no script: no forward was ever made, so there is no listener to remove.
INSTANTIATE_TEST_SUITE_P(
    StandIn, Seams,
    ::testing::Values(SeamCase{"ForwardScripted",
                               {{"forwardFails", "cannot bind listener: Address already in use"}},
                               {"-s", "P1", "forward", "tcp:27183",
                                "localabstract:scrcpy_0123abcd"},
                               1,
                               "adb: error: cannot bind listener: Address already in use\n"},
                      SeamCase{"RemoveForward",
                               json::object(),
                               {"-s", "P1", "forward", "--remove", "tcp:27183"},
                               1,
                               "adb: error: listener 'tcp:27183' not found\n"}),
    [](const auto& info) { return info.param.name; });

// --- Recording and the folder ---------------------------------------------------------------

TEST(StandIn, RecordsEveryCallInOrder) {
    StandIn sim(json{{"phones", {{{"serial", "P1"}}}}});
    // Failing and unknown commands are in the list because they must be recorded too. The last
    // call has a double blank and a quote inside its arguments, so it shows that they are logged
    // one by one and unchanged, not joined into one line.
    const std::vector<Args> calls = {
        {"start-server"}, {"devices", "-l"}, {"-s", "nope", "shell", "true"},
        {"tcpip"},        {"frobnicate"},    {"-s", "P1", "shell", "echo a  b", "it's"},
    };
    std::vector<json> expected;
    for (const auto& args : calls) {
        // spawn() and not run(), because the process id is needed for the expected entry.
        Child child = sim.spawn(args);
        expected.push_back({{"args", args}, {"pid", child.pid()}});
        // Waiting before the next start is what fixes the order of the log.
        child.wait();
    }
    // Compares whole entries, so a record must hold exactly the arguments and the process id.
    EXPECT_EQ(sim.calls(), expected);
}

TEST(StandIn, ParallelCallsKeepOneConsistentState) {
    const int count = 8;
    json reachable = json::array();
    for (int i = 1; i <= count; ++i) reachable.push_back(fmt::format("10.0.0.{}:5555", i));
    StandIn sim(json{{"phones", {{{"serial", "P1"}, {"reachable", reachable}}}}});

    // All the children are started before the first wait; waiting inside the first loop would run
    // them one after another and test nothing.
    std::vector<Child> children;
    for (int i = 1; i <= count; ++i)
        children.push_back(sim.spawn({"connect", fmt::format("10.0.0.{}", i)}));
    for (int i = 1; i <= count; ++i) {
        // The children are numbered from 1 in the addresses but from 0 in the vector. Matching
        // each one with its own address also shows that no process got another's answer.
        auto result = children[static_cast<size_t>(i - 1)].wait();
        EXPECT_EQ(result.out, fmt::format("connected to 10.0.0.{}:5555\n", i));
    }

    auto listing = sim.run({"devices", "-l"}).out;
    // A set drops repeated ids, so its size gives the number of different ones.
    std::set<std::string> ids;
    std::regex id(R"(transport_id:(\d+))");
    for (auto it = std::sregex_iterator(listing.begin(), listing.end(), id);
         it != std::sregex_iterator(); ++it)
        ids.insert((*it)[1]);
    // Eight wireless devices and the phone on its cable make nine.
    EXPECT_EQ(ids.size(), static_cast<size_t>(count + 1)) << listing;
    // Again nine, but for another reason: eight connects and the one `devices` call above.
    EXPECT_EQ(sim.calls().size(), static_cast<size_t>(count + 1));
}

TEST(StandIn, RefusesToRunWithoutItsFolder) {
    StandIn sim;
    struct Case {
        std::string name;
        // Null removes the variable for the child, while a string sets it.
        std::optional<std::string> dir;
        std::string mention;
    };
    const std::vector<Case> cases = {
        {"Unset", std::nullopt, "TALVIO_SIM_DIR"},
        {"Missing", (sim.scratch() / "no-such-folder").string(), "does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This works because StandIn::env() applies the extra changes after its own, so they
        // replace the valid folder it would pass.
        auto result = sim.run({"devices", "-l"}, {{"TALVIO_SIM_DIR", c.dir}});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        // Only a part of the message is looked for, enough to tell the two reasons apart.
        EXPECT_NE(result.err.find(c.mention), std::string::npos) << result.err;
    }
}

// A misspelt key has to be an error, because a setting that was silently ignored would leave a
// test passing without the condition it meant to create.
TEST(StandIn, RejectsAMistakenScenario) {
    struct Case {
        std::string text;
        std::string mention;
    };
    // The texts cover unknown keys, missing ones, wrong types, values out of range, a repeated
    // serial and broken JSON. Where the mistake lies inside a phone, some cases also expect its
    // place in the message, such as phones[0].server. A number just past its limit, like -1 where
    // 0 is the least, shows where the limit lies.
    const std::vector<Case> cases = {
        {R"({"phnoes": []})", "unknown key 'phnoes'"},
        {R"({"phones": [{"serial": "A", "state": "asleep"}]})", "unknown state 'asleep'"},
        {R"({"phones": [{"serial": "A"}, {"serial": "A"}]})", "serial 'A' appears twice"},
        {R"({"phones": [{"model": "x"}]})", "'serial' is required"},
        {R"({"phones": [{"serial": "A", "modle": "x"}]})", "phones[0]: unknown key 'modle'"},
        {R"({"daemonRunning": "yes"})", "'daemonRunning' has the wrong type"},
        {R"({"phones": [{"serial": "A", "server": {"nevrReady": true}}]})",
         "phones[0].server: unknown key 'nevrReady'"},
        {R"({"phones": [{"serial": "A", "screen": {"width": 8, "height": 100}}]})",
         "the size must be 16 to 8192 pixels each way"},
        {R"({"phones": [{"serial": "A", "server": {"startDelayMs": -1}}]})",
         "'startDelayMs' must not be negative"},
        {R"({"forwarderIdleMs": 0})", "'forwarderIdleMs' must be positive"},
        {R"({"phones": [{"serial": "A", "replay": {"clip": "/c.h264", "rate": 30}}]})",
         "phones[0].replay: unknown key 'rate'"},
        {R"({"phones": [{"serial": "A", "replay": {"fps": 30}}]})", "'clip' is required"},
        {R"({"phones": [{"serial": "A", "replay": {"clip": "c.h264"}}]})",
         "'clip' must be an absolute path"},
        {R"({"phones": [{"serial": "A", "replay": {"clip": "/c.h264", "fps": 0}}]})",
         "'fps' must be 1 to 1000"},
        {R"({"phones": [{"serial": "A", "replay": {"clip": 7}}]})", "'clip' has the wrong type"},
        {R"({"phones": [{"serial": "A", "freeBytes": -1}]})", "'freeBytes' must not be negative"},
        {R"({"phones": [{"serial": "A", "shellV2": "no"}]})", "'shellV2' has the wrong type"},
        {R"({"phones": [{"serial": "A", "installMs": -5}]})", "'installMs' must not be negative"},
        {R"({"phones": [{"serial": "A", "copyBytesPerSecond": -1}]})",
         "'copyBytesPerSecond' must not be negative"},
        {R"({"phones": [{"serial": "A", "disconnectAfterBytes": "soon"}]})",
         "'disconnectAfterBytes' has the wrong type"},
        {R"({"phones": [)", "parse error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        StandIn sim;
        // Replaces the valid empty scenario that the constructor wrote. It has to be raw text,
        // since the last case is not JSON and could not be built as a json value.
        sim.write_scenario_text(c.text);
        // `devices -l` has no use for most of these settings, such as the replay clip or the
        // install time. That it fails all the same shows that the whole scenario is checked before
        // the command is carried out.
        auto result = sim.run({"devices", "-l"});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find(c.mention), std::string::npos) << result.err;
    }
}

}  // namespace
}  // namespace talvio::sim_testing
