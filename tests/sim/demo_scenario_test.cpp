// The demo's scenario file: one ready phone that mirrors like any other.

#include <gtest/gtest.h>

#include <fstream>

#include "mirror_client.hpp"
#include "sim_phone.hpp"

namespace talvio::sim_testing {
namespace {

using nlohmann::json;

// Loads the demo scenario into the simulator, checks the device listing word for word, then
// mirrors the phone it lists. The jar is put on the phone and the port forwarded before the server
// is spawned, and the client then connects to the port that the forward printed.
class DemoScenario : public SimPhoneTest {};

TEST_F(DemoScenario, ListsOneReadyPhoneThatMirrors) {
    std::ifstream in(TALVIO_SIM_DEMO_SCENARIO);
    ASSERT_TRUE(in) << TALVIO_SIM_DEMO_SCENARIO;
    auto& sim = start_scenario(json::parse(in));
    auto listing = sim.run({"devices", "-l"});
    EXPECT_EQ(listing.exit_code, 0);
    EXPECT_EQ(listing.out,
              "List of devices attached\n"
              "TALVIODEMO01           device usb:1-1 product:talvio_demo "
              "model:Talvio_Demo_Phone device:demo transport_id:1\n\n");

    // substr(1) drops the first character because joining an absolute path would discard
    // everything to its left.
    auto jar = sim.sim_dir() / "phone-TALVIODEMO01" / kServerJar.substr(1);
    std::filesystem::create_directories(jar.parent_path());
    std::ofstream(jar) << "jar";
    // Port 0 lets adb pick a free port and print it, so parallel runs do not collide.
    auto forwarded =
        sim.run({"-s", "TALVIODEMO01", "forward", "tcp:0", "localabstract:scrcpy_" + kScid});
    ASSERT_EQ(forwarded.exit_code, 0) << forwarded.err;
    auto args = server_args({"audio_codec=raw", "max_size=1024"});
    args[1] = "TALVIODEMO01";
    auto server = sim.spawn(args);
    auto mirror = connect_mirror(std::stoi(forwarded.out));
    EXPECT_EQ(mirror.name, "Talvio Demo Phone");
    auto size = read_video_packet(mirror.video);
    EXPECT_EQ(size.width, 460u);
    EXPECT_EQ(size.height, 1024u);
}

}  // namespace
}  // namespace talvio::sim_testing
