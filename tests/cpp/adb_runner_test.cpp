// run_adb against a stand-in tool. The located tool is fixed for the life of a process, so this
// file is a test program of its own whose ADB is set before the first search.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "../sim/processes.hpp"
#include "fake_tool.hpp"
#include "lib/adb.hpp"
#include "lib/adb_locator.hpp"
#include "temp_home.hpp"

namespace talvio {
namespace {

namespace fs = std::filesystem;

class AdbRunner : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        folder_ = new testing::TempHome();
        // Answers by its arguments, like adb: "$@" holds e.g. "-s X shell ..." or "disconnect x".
        // One that hangs keeps going only while this test process lives.
        std::string script = R"(
log="$(dirname "$0")/calls"
printf '%s\n' "$*" >> "$log"
case "$*" in
  "devices -l") printf 'List of devices attached\nR58\tdevice model:A_B\n' ;;
  "disconnect x") echo "error: no such device 'x'"; exit 1 ;;
  "both") echo "  on stdout  "; printf '\t on stderr \n' >&2; exit 2 ;;
  "silent") exit 1 ;;
  "bad-utf8") printf 'caf\303\251 \377\n' ;;
  "-s R58 shell echo hi") echo hi ;;
  "hang") echo $$ > "$(dirname "$0")/hung"; while kill -0 TEST_PID 2>/dev/null; do sleep 0.1; done ;;
  "-s R58 shell ip route") head -c 16777216 /dev/zero ;;
  *) echo "unknown: $*" >&2; exit 1 ;;
esac
)";
        script.replace(script.find("TEST_PID"), 8, std::to_string(::getpid()));
        tool_ = testing::write_script(folder_->path() / "bin/adb", script);
        ::setenv("ADB", tool_.c_str(), 1);
        ASSERT_EQ(locate_adb(), tool_);
    }
    static void TearDownTestSuite() { delete folder_; }

    static inline testing::TempHome* folder_ = nullptr;
    static inline fs::path tool_;
};

TEST_F(AdbRunner, ReturnsStandardOutputUntrimmed) {
    EXPECT_EQ(run_adb(std::nullopt, {"devices", "-l"}),
              "List of devices attached\nR58\tdevice model:A_B\n");
    EXPECT_EQ(run_adb("R58", {"shell", "echo", "hi"}), "hi\n");
}

TEST_F(AdbRunner, FailureTexts) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        // Standard error is empty, so standard output tells what went wrong.
        {{"disconnect", "x"}, "adb disconnect x failed: error: no such device 'x'"},
        {{"both"}, "adb both failed: on stderr"},
        {{"silent"}, "adb silent failed: "},
    };
    for (const Case& c : cases) EXPECT_EQ(run_adb(std::nullopt, c.args).error(), c.error);
    // The serial prefix is not part of the text.
    EXPECT_EQ(run_adb("R58", {"tcpip", "5555"}).error(),
              "adb tcpip 5555 failed: unknown: -s R58 tcpip 5555");
}

TEST_F(AdbRunner, InvalidUtf8IsReplacedNotAnError) {
    EXPECT_EQ(run_adb(std::nullopt, {"bad-utf8"}), "caf\xC3\xA9 \xEF\xBF\xBD\n");
}

TEST_F(AdbRunner, SearchedOnceAndConcurrentCallersShareIt) {
    std::vector<std::thread> threads;
    std::vector<std::optional<fs::path>> found(8);
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { found[i] = locate_adb(); });
    for (auto& t : threads) t.join();
    for (const auto& f : found) EXPECT_EQ(f, tool_);
    // Changing where adb is has no effect on a process that has searched already.
    ::setenv("ADB", "/nowhere/adb", 1);
    EXPECT_EQ(locate_adb(), tool_);
    ::setenv("ADB", tool_.c_str(), 1);
}

TEST_F(AdbRunner, ADeletedToolCannotBeRun) {
    fs::path copy = folder_->path() / "bin/adb.keep";
    fs::copy_file(tool_, copy);
    fs::remove(tool_);
    auto result = run_adb(std::nullopt, {"devices", "-l"});
    fs::rename(copy, tool_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Could not run adb: No such file or directory");
}

TEST_F(AdbRunner, AHungRunIsStoppedAtItsDeadline) {
    // Long enough for a loaded machine to start the tool before the deadline.
    auto result = run_adb_within(std::nullopt, {"hang"}, {.deadline = std::chrono::seconds(3)});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "adb hang did not finish within 3 seconds and was stopped.");
    std::ifstream noted(folder_->path() / "bin/hung");
    pid_t hung = 0;
    ASSERT_TRUE(noted >> hung);
    EXPECT_TRUE(sim_testing::wait_until([&] { return !sim_testing::process_alive(hung); },
                                        std::chrono::seconds(30)));
}

TEST_F(AdbRunner, EndlessOutputIsStoppedAtTheCap) {
    auto result = run_adb_within("R58", {"shell", "ip", "route"}, {.output_cap = 64 * 1024});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "adb shell ip route wrote more than 64 KiB and was stopped.");
}

TEST_F(AdbRunner, RemoveForwardIgnoresTheOutcome) {
    remove_forward("R58", 27183);
    std::ifstream calls(folder_->path() / "bin/calls");
    std::string line, last;
    while (std::getline(calls, line)) last = line;
    EXPECT_EQ(last, "-s R58 forward --remove tcp:27183");
}

}  // namespace
}  // namespace talvio
