// The device bridge against the phone simulator's stand-in adb, found through ADB like a real one.
// The located adb is fixed once per process, so this is a test program of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "lib/adb.hpp"
#include "lib/adb_locator.hpp"
#include "lib/devices.hpp"
#include "lib/wireless.hpp"
#include "session/deploy.hpp"
#include "session/session_options.hpp"
#include "temp_home.hpp"

namespace talvio {
namespace {

namespace fs = std::filesystem;

// A simulator folder with a scenario; the stand-in reads TALVIO_SIM_DIR on every call.
class Simulator : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ::setenv("ADB", TALVIO_SIM_ADB, 1);
        ASSERT_EQ(locate_adb(), fs::path(TALVIO_SIM_ADB));
    }

    void SetUp() override {
        dir_ = home_.path() / "sim";
        fs::create_directories(dir_);
        ::setenv("TALVIO_SIM_DIR", dir_.c_str(), 1);
    }
    // Runs before the members are destroyed, while the simulator folder still exists. The result
    // is dropped because a failure here says nothing about the test.
    void TearDown() override { (void)run_adb(std::nullopt, {"kill-server"}); }

    // The temporary stream is closed at the end of the statement, so the scenario is fully written
    // before the next adb call. A second call replaces the first scenario.
    void scenario(const Json& json) { std::ofstream(dir_ / "scenario.json") << json.dump(); }

    std::vector<std::string> calls() {
        std::vector<std::string> out;
        std::ifstream in(dir_ / "calls.jsonl");
        std::string line;
        while (std::getline(in, line)) {
            std::string call;
            Json parsed = Json::parse(line);
            for (const auto& arg : parsed["args"])
                call += (call.empty() ? "" : " ") + arg.get<std::string>();
            out.push_back(call);
        }
        return out;
    }

    testing::TempHome home_;
    fs::path dir_;
    // Passed by reference to list_devices, which may change it, so listings within one test share
    // it while the next test's fixture begins with false again.
    Guarded<bool> started_{"poisoned", false};
};

TEST_F(Simulator, ListsPhonesWithTheirStatesAndAdvice) {
    scenario({{"phones",
               {{{"serial", "R58M40ABCDE"}, {"model", "Galaxy S21"}},
                {{"serial", "emulator-5554"}, {"state", "offline"}},
                {{"serial", "0123456789ABCDEF"}, {"state", "unauthorized"}}}}});
    auto devices = list_devices(run_adb, started_);
    ASSERT_TRUE(devices) << devices.error();
    Json records = Json::array();
    for (const auto& d : *devices) records.push_back(device_json(d));
    EXPECT_EQ(records.size(), 3u);
    // The records are matched by content, not position. Each flag turns true only if its record
    // was seen with the right fields, so a missing phone fails as well.
    bool ready = false, offline = false, unauthorized = false;
    for (const auto& r : records) {
        if (r["serial"] == "R58M40ABCDE")
            ready = r["model"] == "Galaxy S21" && r["hint"].is_null() && r["state"] == "device";
        if (r["state"] == "offline")
            offline = r["hint"].get<std::string>().starts_with("The phone is offline.");
        if (r["state"] == "unauthorized")
            unauthorized = r["model"].is_null() && r["wireless"] == false;
    }
    EXPECT_TRUE(ready);
    EXPECT_TRUE(offline);
    EXPECT_TRUE(unauthorized);
    // Comparing the whole log also proves that no further adb call was made.
    EXPECT_EQ(calls(), (std::vector<std::string>{"start-server", "devices -l"}));
}

TEST_F(Simulator, NoPhoneIsAnEmptyListAndANotReadyDaemonIsAskedAgain) {
    scenario(Json::object());
    auto none = list_devices(run_adb, started_);
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());

    scenario({{"devicesDaemonNotices", 1}, {"phones", {{{"serial", "A1"}}}}});
    // Begins with true, unlike started_: the phone must be listed even when the server already
    // counts as started and the scenario holds one daemon notice.
    Guarded<bool> started("poisoned", true);
    auto devices = list_devices(run_adb, started);
    ASSERT_TRUE(devices) << devices.error();
    EXPECT_EQ(devices->size(), 1u);
}

TEST_F(Simulator, WifiDebuggingFromUsbToNetworkAndBack) {
    // The address expected below is this wifiIp with port 5555 added.
    scenario({{"phones", {{{"serial", "R58"}, {"model", "Pixel 8"}, {"wifiIp", "192.168.1.42"}}}}});
    auto address = enable_wireless(run_adb, "R58", [] {});
    ASSERT_TRUE(address) << address.error();
    EXPECT_EQ(*address, "192.168.1.42:5555");
    auto devices = list_devices(run_adb, started_);
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->size(), 2u);
    // The same phone is now listed twice, with the network entry after the USB one.
    const DeviceRecord& wifi = devices->at(1);
    EXPECT_EQ(wifi.serial, "192.168.1.42:5555");
    EXPECT_TRUE(wifi.wireless);
    EXPECT_EQ(wifi.model, "Pixel 8");

    EXPECT_EQ(connect_wireless(run_adb, "192.168.1.42"), "192.168.1.42:5555");  // already connected
    ASSERT_TRUE(disconnect_wireless(run_adb, "192.168.1.42:5555"));
    EXPECT_EQ(list_devices(run_adb, started_)->size(), 1u);
    // Nothing is attached under this address any more, so adb's own error comes through behind the
    // command that failed.
    EXPECT_EQ(disconnect_wireless(run_adb, "192.168.1.42:5555").error(),
              "adb disconnect 192.168.1.42:5555 failed: error: no such device '192.168.1.42:5555'");
}

// Each phone or address fails at a different step: finding the Wi-Fi address, switching to tcpip,
// connecting, and reaching a phone the scenario does not have.
TEST_F(Simulator, WifiFailures) {
    scenario({{"phones",
               {{{"serial", "NOWIFI"}, {"wifiIp", nullptr}},
                {{"serial", "BROKEN"}, {"tcpip", "closed"}}}},
              {"connect", {{"10.0.0.9:5555", "refused"}}}});
    EXPECT_EQ(
        enable_wireless(run_adb, "NOWIFI", [] {}).error(),
        "The phone doesn't seem to be on Wi-Fi. Connect it to the same network as this computer.");
    EXPECT_EQ(enable_wireless(run_adb, "BROKEN", [] {}).error(),
              "adb tcpip 5555 failed: error: closed");
    EXPECT_EQ(
        connect_wireless(run_adb, "10.0.0.9").error(),
        "Could not connect to 10.0.0.9:5555: failed to connect to '10.0.0.9:5555': Connection "
        "refused. Check that the phone and computer are on the same Wi-Fi.");
    EXPECT_EQ(enable_wireless(run_adb, "GONE", [] {}).error(),
              "adb shell ip route failed: error: device 'GONE' not found");
    // The address is looked up before the switch, so a phone without Wi-Fi must never have been
    // told to listen on the network.
    for (const auto& call : calls()) EXPECT_NE(call, "-s NOWIFI tcpip 5555");
}

// Three deployments give five calls: stat and push for the first copy, stat alone while both sizes
// are 1000, then stat and push again once the local file has grown.
TEST_F(Simulator, ServerIsPushedOnlyWhenTheSizeDiffers) {
    scenario({{"phones", {{{"serial", "R58"}}}}});
    fs::path server = home_.path() / "scrcpy-server";
    std::ofstream(server) << std::string(1000, 'j');

    ASSERT_TRUE(deploy_server(run_adb, "R58", server));
    ASSERT_TRUE(deploy_server(run_adb, "R58", server));
    // Four more bytes make 1004, the size checked on the simulated phone at the end.
    std::ofstream(server, std::ios::app) << "more";
    ASSERT_TRUE(deploy_server(run_adb, "R58", server));
    std::string stat = std::string("-s R58 shell stat -c %s ") + kServerPathOnPhone;
    std::string push = "-s R58 push " + server.string() + " " + kServerPathOnPhone;
    EXPECT_EQ(calls(), (std::vector<std::string>{stat, push, stat, stat, push}));
    EXPECT_EQ(fs::file_size(dir_ / "phone-R58/data/local/tmp/talvio-server-5.0.1.jar"), 1004u);
}

TEST_F(Simulator, DeployFailures) {
    scenario({{"phones", {{{"serial", "R58"}}}}, {"pushFails", "Read-only file system"}});
    // The message carries only the file's name, without its folder.
    EXPECT_EQ(deploy_server(run_adb, "R58", home_.path() / "missing").error(),
              "Mirroring server missing: No such file or directory");
    fs::path server = home_.path() / "scrcpy-server";
    std::ofstream(server) << "jar";
    auto failed = deploy_server(run_adb, "R58", server);
    ASSERT_FALSE(failed);
    // The middle of the message holds the push command with a path that depends on the test
    // folder, so only its start and the phone's reason are compared.
    EXPECT_TRUE(
        failed.error().starts_with("Could not copy the mirroring server to the phone. adb push "))
        << failed.error();
    EXPECT_NE(failed.error().find("Read-only file system"), std::string::npos) << failed.error();
}

// adb runs with shorter bounds than Talvio's, so the tests need not wait for those.
AdbRunner runner_within(const RunLimits& limits) {
    // Captures the limits by value, because the returned function outlives the reference it was
    // given.
    return
        [limits](const std::optional<std::string>& serial, const std::vector<std::string>& args) {
            return run_adb_within(serial, args, limits);
        };
}

TEST_F(Simulator, AHungAdbEndsTheListingAtItsDeadline) {
    // Both commands hang, yet the error below names only "devices -l": a start-server that fails
    // does not end the listing by itself.
    scenario({{"phones", {{{"serial", "R58"}}}}, {"hangs", {"start-server", "devices"}}});
    auto devices = list_devices(runner_within({.deadline = std::chrono::seconds(2)}), started_);
    ASSERT_FALSE(devices);
    EXPECT_EQ(devices.error(), "adb devices -l did not finish within 2 seconds and was stopped.");
    // A hung listing is not taken for a server still starting, so it is not asked again.
    EXPECT_EQ(calls(), (std::vector<std::string>{"start-server", "devices -l"}));
    // The failed listing must leave the flag false, so the server does not count as started.
    EXPECT_EQ(started_.with([](bool& started) { return started; }), false);
}

TEST_F(Simulator, EndlessRoutesEndTheSwitchToWifiAtTheOutputCap) {
    scenario({{"phones", {{{"serial", "R58"}, {"endlessRoutes", true}}}}});
    // The cap is 65536 bytes, which the error gives as 64 KiB.
    auto switched = enable_wireless(runner_within({.output_cap = 64 * 1024}), "R58", [] {});
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error(), "adb shell ip route wrote more than 64 KiB and was stopped.");
    // The switch stops at the lookup: no tcpip call follows, so the phone's mode is unchanged.
    EXPECT_EQ(calls(), (std::vector<std::string>{"-s R58 shell ip route"}));
}

}  // namespace
}  // namespace talvio
