/*
 * Writes small JSON files and checks how read_update_config fills the settings or words its
 * refusal.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "sim/temp_dir.hpp"
#include "update/update_config.hpp"

namespace talvio {
namespace {

namespace fs = std::filesystem;

class UpdateConfigFile : public ::testing::Test {
  protected:
    sim_testing::TempDir dir{"update-config"};
    fs::path file = dir.path() / "update.json";

    std::expected<UpdateConfig, std::string> read(const std::string& json) {
        // Replaces the file at each call, so one test can read several texts; the stream is closed
        // before the reading starts.
        std::ofstream(file) << json;
        return read_update_config(file);
    }
};

TEST_F(UpdateConfigFile, ReadsAStagingServersSettings) {
    auto config = read(R"({"endpoint":"https://staging/latest.json","pubkey":"a2V5",
                          "certificateAuthorities":"ca.pem","downloadDeadlineSeconds":45})");
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->endpoint, "https://staging/latest.json");
    EXPECT_EQ(config->pubkey, "a2V5");
    // A relative path is taken from the directory of the settings file, not from the working
    // directory.
    EXPECT_EQ(config->certificate_authorities, dir.path() / "ca.pem");
    EXPECT_EQ(config->download_deadline, std::chrono::seconds(45));

    // Without the field the deadline is the same default that the built-in settings have.
    auto plain = read(R"({"endpoint":"https://staging/latest.json","pubkey":"a2V5"})");
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->download_deadline, kDownloadDeadline);
    EXPECT_EQ(built_in_update_config().download_deadline, kDownloadDeadline);
}

TEST_F(UpdateConfigFile, RefusesADeadlineThatIsNoTime) {
    // The values go into the JSON as they stand, so "\"45\"" arrives as text and not as a number.
    // 86401 is one above the highest allowed value, and null is refused rather than read as a
    // missing field.
    for (const char* value : {"0", "-3", "2.5", "\"45\"", "86401", "null"}) {
        SCOPED_TRACE(value);
        auto config = read(std::string(R"({"endpoint":"https://x/latest.json","pubkey":"k",)") +
                           R"("downloadDeadlineSeconds":)" + value + "}");
        ASSERT_FALSE(config);
        EXPECT_EQ(config.error(),
                  file.string() +
                      ": downloadDeadlineSeconds is not a number of seconds from 1 to 86400.");
    }
}

}  // namespace
}  // namespace talvio
