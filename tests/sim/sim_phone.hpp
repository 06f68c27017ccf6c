#pragma once

// A test with one simulated phone "P1" behind the stand-in adb: its scenario, the server jar on
// it, a forward, the launched server. At the end it stops the adb server and checks that no
// process the test caused is left.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "mirror_client.hpp"
#include "stand_in.hpp"

namespace talvio::sim_testing {

inline const std::string kServerJar = "/data/local/tmp/talvio-server-5.0.1.jar";
inline const std::string kScid = "00001a2b";

class SimPhoneTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The scenario: phone P1 with `phone` merged in, `top` merged into the top level.
    StandIn& start(const nlohmann::json& phone = nlohmann::json::object(),
                   const nlohmann::json& top = nlohmann::json::object());
    // A whole scenario of the test's own.
    StandIn& start_scenario(const nlohmann::json& scenario);
    StandIn& sim() { return *sim_; }

    void push_jar() const;
    // `forward tcp:0 localabstract:NAME`; the port adb chose.
    int forward(const std::string& name = "scrcpy_" + kScid) const;
    // The server's command line after the version: scid, log level, tunnel, then `options`.
    static std::vector<std::string> server_args(const std::vector<std::string>& options,
                                                const std::string& version = "5.0.1");
    Child launch(const std::vector<std::string>& options = {"audio_codec=raw"}) const;
    // control.jsonl once it has at least `count` lines (fewer at the deadline).
    std::vector<nlohmann::json> control_log(std::size_t count) const;
    std::filesystem::path phone_dir() const { return sim_->sim_dir() / "phone-P1"; }

  private:
    std::unique_ptr<StandIn> sim_;
};

// The video stream ends partway through a packet, and the server exits 1 naming the encoder.
void expect_stream_cut(Connection& video, Child& server);

}  // namespace talvio::sim_testing
