#include "sim_phone.hpp"

#include <fstream>

#include "processes.hpp"

namespace talvio::sim_testing {

using nlohmann::json;

void SimPhoneTest::SetUp() {
    // The forwarder outlives the adb that started it; as subreaper we can reap it.
    become_subreaper();
}

void SimPhoneTest::TearDown() {
    // A test that never made a scenario has no server to stop.
    if (!sim_) return;
    // Processes are recognised by this folder's path, which belongs to this one StandIn.
    auto dir = sim_->sim_dir().string();
    sim_->run({"kill-server"});
    // EXPECT rather than ASSERT keeps going after a failure, so the children are still reaped and
    // sim_ is still reset.
    EXPECT_TRUE(
        wait_until([&] { return processes_mentioning(dir).empty(); }, std::chrono::seconds(20)))
        << "processes left running for " << dir;
    EXPECT_EQ(reap_adopted_children(std::chrono::seconds(20)), 0);
    sim_.reset();
}

StandIn& SimPhoneTest::start(const json& phone, const json& top) {
    json p1 = {{"serial", "P1"}};
    if (phone.is_object()) p1.update(phone);
    json scenario = top.is_object() ? top : json::object();
    scenario["phones"] = json::array({p1});
    return start_scenario(scenario);
}

StandIn& SimPhoneTest::start_scenario(const json& scenario) {
    // A second call destroys the earlier StandIn and its folder, so references to it dangle.
    sim_ = std::make_unique<StandIn>(scenario);
    return *sim_;
}

void SimPhoneTest::push_jar() const {
    // The leading slash must go, because joining an absolute path would discard phone_dir().
    auto file = phone_dir() / kServerJar.substr(1);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << "a jar of the phone simulator";
}

int SimPhoneTest::forward(const std::string& name) const {
    // Port 0 lets adb choose and print the port; stoi stops at the newline, so "40123\n" gives
    // 40123.
    auto result = sim_->run({"-s", "P1", "forward", "tcp:0", "localabstract:" + name});
    if (result.exit_code != 0) throw std::runtime_error("forward failed: " + result.err);
    return std::stoi(result.out);
}

// The scid is the one in forward()'s default socket name, so that forward leads to this server.
std::vector<std::string> SimPhoneTest::server_args(const std::vector<std::string>& options,
                                                   const std::string& version) {
    std::vector<std::string> args{"-s",
                                  "P1",
                                  "shell",
                                  "CLASSPATH=" + kServerJar,
                                  "app_process",
                                  "/",
                                  "com.genymobile.scrcpy.Server",
                                  version,
                                  "scid=" + kScid,
                                  "log_level=info",
                                  "tunnel_forward=true"};
    args.insert(args.end(), options.begin(), options.end());
    return args;
}

Child SimPhoneTest::launch(const std::vector<std::string>& options) const {
    return sim_->spawn(server_args(options));
}

std::vector<json> SimPhoneTest::control_log(std::size_t count) const {
    std::vector<json> lines;
    wait_until(
        [&] {
            // Each poll reads the whole file again, so lines from the previous poll must be
            // dropped first. A file that does not exist yet counts as zero lines.
            lines.clear();
            std::ifstream in(phone_dir() / "control.jsonl");
            for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
            return lines.size() >= count;
        },
        std::chrono::seconds(20));
    return lines;
}

// The caller must have read up to a packet boundary. The rest then starts with a 12-byte header
// whose last four bytes give the payload size: with 1012 bytes left and a size of 5000, 1000 <
// 5000 shows the cut. With fewer than 12 bytes the header itself was cut.
void expect_stream_cut(Connection& video, Child& server) {
    std::string rest;
    EXPECT_EQ(video.read(rest, 1 << 20, std::chrono::seconds(20)), Connection::Read::closed);
    EXPECT_GT(rest.size(), 0u);
    if (rest.size() >= 12) {
        EXPECT_LT(rest.size() - 12, read_be32(std::string_view(rest).substr(8)));
    }
    auto result = server.wait(std::chrono::seconds(30));
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("ERROR: Encoding error"), std::string::npos) << result.err;
}

}  // namespace talvio::sim_testing
