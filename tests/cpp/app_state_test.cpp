#include "lib/app_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace talvio {
namespace {

// A session record that notes when it is stopped.
class FakeSession : public Session {
  public:
    FakeSession(std::string serial, AppState&, std::vector<std::string>& stopped)
        : serial_(std::move(serial)), stopped_(stopped) {}

    void stop() override {
        stopped_.push_back(serial_);
        ++stops_;
    }
    int stops() const { return stops_; }

  private:
    std::string serial_;
    std::vector<std::string>& stopped_;
    int stops_ = 0;
};

TEST(WindowDestroyed, StopsEverySessionAndEmptiesTheRegistry) {
    AppState state;
    std::vector<std::string> stopped;
    auto a = std::make_shared<FakeSession>("R58M123", state, stopped);
    auto b = std::make_shared<FakeSession>("192.168.1.20:5555", state, stopped);
    ASSERT_TRUE(state.sessions.with([&](SessionMap& m) {
        m.emplace("R58M123", a);
        m.emplace("192.168.1.20:5555", b);
    }));

    stop_all_sessions(state);

    EXPECT_EQ(a->stops(), 1);
    EXPECT_EQ(b->stops(), 1);
    EXPECT_EQ(stopped.size(), 2u);
    EXPECT_EQ(*state.sessions.with([](SessionMap& m) { return m.size(); }), 0u);
    // The registry held the last references.
    EXPECT_EQ(a.use_count(), 1);
}

TEST(WindowDestroyed, NoSessionsIsFine) {
    AppState state;
    stop_all_sessions(state);
    EXPECT_EQ(*state.sessions.with([](SessionMap& m) { return m.size(); }), 0u);
}

TEST(WindowDestroyed, PoisonedRegistryLeavesSessionsAlone) {
    AppState state;
    std::vector<std::string> stopped;
    auto a = std::make_shared<FakeSession>("R58M123", state, stopped);
    (void)state.sessions.with([&](SessionMap& m) { m.emplace("R58M123", a); });
    EXPECT_THROW(state.sessions.with([](SessionMap&) { throw std::runtime_error("boom"); }),
                 std::runtime_error);

    stop_all_sessions(state);

    EXPECT_EQ(a->stops(), 0);
    EXPECT_EQ(a.use_count(), 2);
    auto lock = state.sessions.lock();
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error(), "state lock poisoned");
}

TEST(WindowDestroyed, CommandArrivingDuringTheStopsWaitsForTheEmptyRegistry) {
    AppState state;
    std::vector<std::string> stopped;
    std::atomic<bool> looked{false};
    std::size_t seen = 99;

    class SlowSession : public Session {
      public:
        SlowSession(std::function<void()> during) : during_(std::move(during)) {}
        void stop() override { during_(); }
        std::function<void()> during_;
    };
    std::thread command;
    auto slow = std::make_shared<SlowSession>([&] {
        // A command starts a lookup while the hook is stopping this session.
        command = std::thread([&] {
            seen = *state.sessions.with([](SessionMap& m) { return m.size(); });
            looked = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(looked.load());
    });
    (void)state.sessions.with([&](SessionMap& m) {
        m.emplace("one", slow);
        m.emplace("two", std::make_shared<FakeSession>("two", state, stopped));
    });

    stop_all_sessions(state);
    command.join();
    EXPECT_TRUE(looked.load());
    EXPECT_EQ(seen, 0u);
}

}  // namespace
}  // namespace talvio
