// `adb forward` through the stand-in: a real tunnel owned by the forwarder process, which
// behaves like adb's while nothing listens on the phone, and which goes away when asked to,
// when idle, or when the simulator folder goes.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

#include "mirror_client.hpp"
#include "ports.hpp"
#include "processes.hpp"
#include "sim_phone.hpp"

namespace talvio::sim_testing {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// The fixture adds nothing of its own; the helpers the tests call without a prefix, such as start,
// forward and sim, come from SimPhoneTest.
class Forward : public SimPhoneTest {};

// The forwarder's pid, once exactly one runs for this test.
pid_t forwarder_pid(const StandIn& sim) {
    // Captured by reference and overwritten at every poll, so after the wait it holds the last
    // look at the process list.
    std::vector<pid_t> found;
    // The wait's own result is dropped because the count is checked again below. A timeout
    // therefore gives -1, both when no process was found and when several were. Callers assert
    // that the pid is above 0 before they watch it.
    wait_until(
        [&] {
            found = processes_mentioning(sim.sim_dir().string());
            return found.size() == 1;
        },
        seconds(20));
    return found.size() == 1 ? found[0] : -1;
}

TEST_F(Forward, ClosesConnectionsAtOnceWhileNothingListensOnThePhone) {
    start();
    int port = forward();
    // Repeating the attempt shows that one dropped connection does not end the listener: the next
    // one must again be accepted and then closed.
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto connection = Connection::open(port);
        ASSERT_TRUE(connection) << "the forwarded port refused the connection";
        // Closed, not merely silent: the tunnel found nobody behind it.
        EXPECT_TRUE(connection->wait_closed(seconds(5)));
    }
}

TEST_F(Forward, ListsRemovesAndAnswersLikeAdb) {
    start();
    int first = forward("scrcpy_00000001");
    int second = forward("scrcpy_00000002");
    auto listed = sim().run({"forward", "--list"});
    EXPECT_EQ(listed.exit_code, 0);
    // The list closes with an empty line of its own after the entries, which is why an empty list
    // is a lone newline in KillServerEndsTheForwarderAndItsPorts.
    EXPECT_EQ(listed.out, fmt::format("P1 tcp:{} localabstract:scrcpy_00000001\n"
                                      "P1 tcp:{} localabstract:scrcpy_00000002\n\n",
                                      first, second));

    auto removed = sim().run({"-s", "P1", "forward", "--remove", fmt::format("tcp:{}", first)});
    EXPECT_EQ(removed.exit_code, 0);
    EXPECT_EQ(removed.out + removed.err, "");
    EXPECT_FALSE(Connection::open(first)) << "the removed listener still accepts";
    EXPECT_TRUE(Connection::open(second));

    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string err;
    };
    // Has to stay in scope while the cases run, since PortInUse asks for this port and expects it
    // to be taken.
    HeldPort busy;
    // The cases build on the state reached above: the first port is already removed, so removing
    // it again must fail, and the second is still forwarded, so --no-rebind has something to
    // collide with.
    const std::vector<Case> cases = {
        {"UnknownListener",
         {"-s", "P1", "forward", "--remove", fmt::format("tcp:{}", first)},
         fmt::format("adb: error: listener 'tcp:{}' not found\n", first)},
        {"PortInUse",
         {"-s", "P1", "forward", fmt::format("tcp:{}", busy.port()), "localabstract:x"},
         "adb: error: cannot bind listener: Address already in use\n"},
        {"NoRebind",
         {"-s", "P1", "forward", "--no-rebind", fmt::format("tcp:{}", second), "localabstract:y"},
         "adb: error: cannot rebind existing socket\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = sim().run(c.args);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
    }
    // Rebinding without --no-rebind points the port elsewhere.
    auto rebound =
        sim().run({"-s", "P1", "forward", fmt::format("tcp:{}", second), "localabstract:z"});
    EXPECT_EQ(rebound.exit_code, 0) << rebound.err;
    // One line only: the rebind replaced the old target instead of adding an entry, and the failed
    // cases above left nothing behind.
    EXPECT_EQ(sim().run({"forward", "--list"}).out,
              fmt::format("P1 tcp:{} localabstract:z\n\n", second));
}

TEST_F(Forward, TakesTheAskedPort) {
    start();
    int port = free_port();
    auto result = sim().run(
        {"-s", "P1", "forward", fmt::format("tcp:{}", port), "localabstract:scrcpy_" + kScid});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "");  // adb prints the port only when it chose it
    EXPECT_TRUE(Connection::open(port));
}

TEST_F(Forward, ScriptedFailureStays) {
    // The scripted text has no prefix or line end; the expected output below shows both being
    // added around it.
    start({}, {{"forwardFails", "cannot bind listener: Address already in use"}});
    // Port 0 leaves the choice of port to adb, so no real bind conflict is needed here: the error
    // comes from the script alone.
    auto result = sim().run({"-s", "P1", "forward", "tcp:0", "localabstract:scrcpy_" + kScid});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "adb: error: cannot bind listener: Address already in use\n");
    // A forward that fails must not leave a forwarder process behind.
    EXPECT_TRUE(processes_mentioning(sim().sim_dir().string()).empty());
}

TEST_F(Forward, KillServerEndsTheForwarderAndItsPorts) {
    start();
    int port = forward();
    // Looked up before kill-server, because afterwards there is no process left to find by its
    // folder.
    pid_t forwarder = forwarder_pid(sim());
    ASSERT_GT(forwarder, 0);
    EXPECT_EQ(sim().run({"kill-server"}).exit_code, 0);
    // Polled, since the process may still be on its way out when the command returns.
    EXPECT_TRUE(wait_until([&] { return !process_alive(forwarder); }, seconds(20)));
    EXPECT_FALSE(Connection::open(port));
    EXPECT_EQ(sim().run({"forward", "--list"}).out, "\n");
}

TEST_F(Forward, ForwarderEndsByItselfWhenIdle) {
    // The idle time is far shorter than the 20 s wait below, so the forwarder has ample time to
    // notice that it is idle.
    start({}, {{"forwarderIdleMs", 300}});
    int port = forward();
    pid_t forwarder = forwarder_pid(sim());
    ASSERT_GT(forwarder, 0);
    // Still serving while it has a forward.
    EXPECT_TRUE(Connection::open(port));
    EXPECT_TRUE(process_alive(forwarder));
    // An assertion, because the wait that follows makes sense only once the last forward is really
    // gone.
    ASSERT_EQ(sim().run({"-s", "P1", "forward", "--remove", fmt::format("tcp:{}", port)}).exit_code,
              0);
    EXPECT_TRUE(wait_until([&] { return !process_alive(forwarder); }, seconds(20)));
    // A new forward starts a new one.
    int again = forward();
    EXPECT_TRUE(Connection::open(again));
}

TEST_F(Forward, ForwarderEndsWhenTheSimulatorFolderGoes) {
    start();
    forward();
    pid_t forwarder = forwarder_pid(sim());
    ASSERT_GT(forwarder, 0);
    // No command is sent this time; the forwarder has to notice the missing folder by itself.
    std::filesystem::remove_all(sim().sim_dir());
    EXPECT_TRUE(wait_until([&] { return !process_alive(forwarder); }, seconds(20)));
    std::filesystem::create_directories(sim().sim_dir());  // for the final kill-server
}

}  // namespace
}  // namespace talvio::sim_testing
