/*
 * Checks the session registry in AppState as the application shuts down. Sessions come from a
 * SessionRig, go in through register_session and are stopped together, and the results are read
 * from the registry's size, the tunnels the rig recorded, the phone's sockets and the use counts.
 * Other cases start from a closed, an empty or a poisoned registry, or race a command with the
 * shutdown.
 */
#include "lib/app_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "session/registry.hpp"
#include "session_fixture.hpp"

namespace talvio {
namespace {

using testing::SessionRig;

std::size_t registered(AppState& state) {
    return *state.sessions.with([](SessionMap& m) { return m.size(); });
}

bool at_end_of_stream(Socket& socket) {
    std::uint8_t byte;
    auto got = socket.read_some(std::span(&byte, 1));
    // A successful read of zero bytes means the other end closed; a failed read or a received byte
    // gives false.
    return got && *got == 0;
}

TEST(WindowDestroyed, StopsEverySessionAndEmptiesTheRegistry) {
    AppState state;
    SessionRig one, two;
    auto a = one.make("R58M123", 40001);
    auto b = two.make("192.168.1.20:5555", 40002);
    ASSERT_TRUE(register_session(state, a));
    ASSERT_TRUE(register_session(state, b));

    stop_all_sessions(state);

    EXPECT_EQ(registered(state), 0u);
    EXPECT_EQ(one.removed_tunnels, std::vector<std::string>{"R58M123 tcp:40001"});
    EXPECT_EQ(two.removed_tunnels, std::vector<std::string>{"192.168.1.20:5555 tcp:40002"});
    // The phone's ends see the connections closed.
    EXPECT_TRUE(at_end_of_stream(one.video.phone));
    EXPECT_TRUE(at_end_of_stream(two.control.phone));
    EXPECT_EQ(a.use_count(), 1);
}

TEST(WindowDestroyed, ARegistrationAfterTheShutdownIsRefused) {
    AppState state;
    SessionRig rig;
    close_sessions(state);
    auto late = rig.make("R58M123", 40006);
    auto refused = register_session(state, late);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Talvio is closing.");
    EXPECT_EQ(registered(state), 0u);
    // A refused session is in no registry, so the test stops it itself.
    late->stop();
}

TEST(WindowDestroyed, NoSessionsIsFine) {
    AppState state;
    stop_all_sessions(state);
    EXPECT_EQ(registered(state), 0u);
}

TEST(WindowDestroyed, PoisonedRegistryLeavesSessionsAlone) {
    AppState state;
    SessionRig rig;
    auto a = rig.make("R58M123", 40003);
    ASSERT_TRUE(register_session(state, a));
    // The exception leaves the callback while the registry is locked, which poisons it for later
    // calls.
    EXPECT_THROW(state.sessions.with([](SessionMap&) { throw std::runtime_error("boom"); }),
                 std::runtime_error);

    stop_all_sessions(state);

    EXPECT_TRUE(rig.removed_tunnels.empty());
    EXPECT_EQ(a.use_count(), 2);
    auto lock = state.sessions.lock();
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error(), "state lock poisoned");
    EXPECT_EQ(find_session(state, "R58M123").error(), "state lock poisoned");
    a->stop();  // leave no child behind
}

TEST(WindowDestroyed, ACommandArrivingDuringTheStopsWaitsForTheEmptyRegistry) {
    AppState state;
    SessionRig rig;
    std::atomic<bool> looked{false};
    // 99 cannot come from a registry of two sessions, so the final 0 proves that the command ran.
    std::size_t seen = 99;
    std::thread command;
    rig.while_removing = [&] {
        // The hook runs for both removals, and assigning to a thread that is still joinable would
        // end the process.
        if (command.joinable()) return;
        command = std::thread([&] {
            seen = registered(state);
            looked = true;
        });
        // The hook holds the registry across every stop, so the command cannot get in yet.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(looked.load());
    };
    ASSERT_TRUE(register_session(state, rig.make("one", 40004)));
    ASSERT_TRUE(register_session(state, rig.make("two", 40005)));

    stop_all_sessions(state);
    // The join must come before seen is read, since it is a plain variable written by the thread.
    command.join();
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(rig.removed_tunnels.size(), 2u);
}

}  // namespace
}  // namespace talvio
