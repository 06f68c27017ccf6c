// Whole sessions against the phone simulator: start, relay, control, sound status, stop, and
// every way a start can fail, each leaving no tunnel and no server process behind.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "lib/adb.hpp"
#include "lib/adb_locator.hpp"
#include "lib/text.hpp"
#include "session/control_codec.hpp"
#include "session/registry.hpp"
#include "session/start_session.hpp"
#include "temp_home.hpp"

namespace talvio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stands in for the page on both sides: events arrive through emit(), video through send().
// Whatever a test waits for is changed under the one mutex and announced through the one condition
// variable, so wait() can watch any of it.
struct Sink : EventSink, Channel {
    // Recursive: conditions waited for read the events through named().
    std::recursive_mutex mutex;
    // The _any kind is needed because std::condition_variable accepts only a lock on a plain
    // std::mutex, not on a recursive one.
    std::condition_variable_any changed;
    std::vector<std::pair<std::string, Json>> events;
    std::vector<std::uint8_t> kinds;               // first byte of each video message
    std::vector<std::function<void()>> when_gone;  // what waits for the page to go

    // The name is copied into a string because a string_view need not outlive the call.
    void emit(std::string_view event, const Json& payload) override {
        std::lock_guard guard(mutex);
        events.emplace_back(std::string(event), payload);
        changed.notify_all();
    }
    // Needs a message of at least one byte, since it reads the first. It reports success every
    // time, so a session here never ends because its page refused video.
    std::expected<void, std::string> send(std::span<const std::uint8_t> message) override {
        std::lock_guard guard(mutex);
        kinds.push_back(message[0]);
        changed.notify_all();
        return {};
    }
    // Keeps the callback instead of running it. A test plays the closing page by calling the
    // stored function itself.
    void when_closed(std::function<void()> gone) override {
        std::lock_guard guard(mutex);
        when_gone.push_back(std::move(gone));
    }
    // The condition runs with the mutex held, once before any waiting and again after each
    // wake-up. The result is false if it still does not hold after 60 seconds, so callers must
    // check it.
    template <typename F>
    bool wait(F condition) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 60s, condition);
    }
    // Returns copies, so the caller can go on reading them without the lock while more events come
    // in.
    std::vector<Json> named(const std::string& name) {
        std::lock_guard guard(mutex);
        std::vector<Json> out;
        for (auto& [event, payload] : events)
            if (event == name) out.push_back(payload);
        return out;
    }
};

// Runs start_session() with the simulator's program as adb. Every test gets its own home,
// simulator folder, registry and sink, and describes its phone with phone() before calling
// start(), because the scenario file is what the simulator knows of it.
class SessionOnSimulator : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ::setenv("ADB", TALVIO_SIM_ADB, 1);
        // Everything in the suite goes through the adb found by this lookup, so it must be the
        // simulator and not one installed on the machine.
        ASSERT_EQ(locate_adb(), fs::path(TALVIO_SIM_ADB));
    }

    void SetUp() override {
        // The folder lies in this test's own home, so its path is unique. expect_nothing_left()
        // relies on that to tell our processes from those of other tests.
        dir_ = home_.path() / "sim";
        fs::create_directories(dir_);
        ::setenv("TALVIO_SIM_DIR", dir_.c_str(), 1);
        ::unsetenv("XDG_RUNTIME_DIR");  // no sound server: sound reports that it cannot play
        server_file_ = home_.path() / "scrcpy-server";
        std::ofstream(server_file_) << "a stand-in server file\n";
    }
    void TearDown() override {
        // Sessions must stop here, before the members are destroyed: sink_ is declared after
        // state_ and so goes first, while sessions in state_ still point to it.
        stop_all_sessions(state_);
        (void)run_adb(std::nullopt, {"kill-server"});
    }

    // Writes the scenario for one phone, SIM1. `server` goes inside the phone's entry and `top`
    // beside the list of phones: phone({{"videoCodecId", 0}}) gives
    // {"phones":[{"serial":"SIM1",...,"server":{"videoCodecId":0}}]}. A null for either works as
    // an empty object does, because assigning a key turns null into an object.
    void phone(const Json& server = Json::object(), const Json& top = Json::object()) {
        Json scenario = top;
        Json phone = {{"serial", "SIM1"},
                      {"model", "Sim Phone"},
                      {"screen", {{"width", 360}, {"height", 800}}}};
        if (!server.empty()) phone["server"] = server;
        scenario["phones"] = Json::array({phone});
        std::ofstream(dir_ / "scenario.json") << scenario.dump();
    }

    std::expected<Json, std::string> start(SessionOptions options = {},
                                           const std::string& window = {}) {
        // Replaces any frame rate the caller put in the options.
        options.max_fps = 30;
        SessionEnvironment env{state_,
                               sink_,
                               run_adb,
                               adb_command,
                               [this](const std::string& text) {
                                   // Uses the sink's mutex and condition variable, so that
                                   // sink_.wait() can watch clipboard_ as well.
                                   std::lock_guard guard(sink_.mutex);
                                   clipboard_.push_back(text);
                                   sink_.changed.notify_all();
                               },
                               server_file_};
        // The deleter does nothing because sink_ is a member of the fixture. With the usual one,
        // the last session to let go would delete an object that was never allocated on its own.
        return start_session(env, "SIM1", options,
                             std::shared_ptr<Channel>(&sink_, [](Channel*) {}), window);
    }

    // Nothing of a session is left on the computer: no tunnel, no server child.
    void expect_nothing_left() {
        // Without a serial the list covers the tunnels of all phones. If adb itself fails, that
        // counts as a failure and not as an empty list.
        auto forwards = run_adb(std::nullopt, {"forward", "--list"});
        ASSERT_TRUE(forwards) << forwards.error();
        EXPECT_EQ(forwards->find("tcp:"), std::string::npos) << *forwards;
        // pgrep exits with 1 when nothing matches, which is the good case here, so the check is
        // that it ran and not how it exited.
        auto servers = run_to_end({"/usr/bin/pgrep", {"-f", "app_process.*scid="}});
        ASSERT_TRUE(servers);
        // Other tests' servers may run; none may be ours (our sim folder is in the environment).
        for (std::string_view pid : split_words(servers->out)) {
            // A process that ended since pgrep saw it has no readable environ file. The string is
            // then empty and the process counts as gone.
            std::ifstream environ_file("/proc/" + std::string(pid) + "/environ");
            std::string env((std::istreambuf_iterator<char>(environ_file)), {});
            EXPECT_EQ(env.find(dir_.string()), std::string::npos) << "server " << pid << " is left";
        }
    }

    testing::TempHome home_;
    fs::path dir_, server_file_;
    AppState state_;
    Sink sink_;
    // Guarded by sink_.mutex, like the sink's own lists.
    std::vector<std::string> clipboard_;
};

TEST_F(SessionOnSimulator, StartsRelaysTakesControlAndStopsCleanly) {
    phone();
    auto started = start();
    ASSERT_TRUE(started) << started.error();
    // Comparing the dumped text also fixes the order of the keys and rules out extra ones.
    EXPECT_EQ(started->dump(), R"({"deviceName":"Sim Phone","codec":"h264","audio":true})");

    // Size, configuration, then frames reach the page's channel in order.
    ASSERT_TRUE(sink_.wait([&] { return sink_.kinds.size() >= 5; }));
    EXPECT_EQ(sink_.kinds[0], 0);
    EXPECT_EQ(sink_.kinds[1], 1);
    EXPECT_EQ(sink_.kinds[2], 2);

    // Sound cannot play here: exactly one status says so.
    ASSERT_TRUE(sink_.wait([&] { return !sink_.named("audio-status").empty(); }));
    auto status = sink_.named("audio-status");
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0]["state"], "unavailable");
    EXPECT_TRUE(
        status[0]["message"].get<std::string>().starts_with("No sound output on this computer: "));

    // A control message reaches the phone; the phone's clipboard reaches the computer.
    auto session = find_session(state_, "SIM1");
    // The handle is kept past the stop, to check below that a stopped session answers a control
    // message with an error.
    ASSERT_TRUE(session);
    ASSERT_TRUE((*session)->send_control(encode_control_msg(control::Text{"hi"})));
    // Has the simulator act as if its user had copied this text.
    auto sent = run_adb("SIM1", {"sim", "clipboard", "copied on the phone"});
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_TRUE(sink_.wait([&] { return !clipboard_.empty(); }));
    EXPECT_EQ(clipboard_[0], "copied on the phone");
    std::string control;
    // The simulator writes this file from another process, so nothing signals a change and the
    // test polls: 600 rounds of 50 ms, about 30 seconds. A file that does not exist yet reads as
    // an empty string and leads to another round.
    for (int i = 0; i < 600 && control.find("\"hi\"") == std::string::npos; ++i) {
        std::ifstream in(dir_ / "phone-SIM1/control.jsonl");
        control.assign((std::istreambuf_iterator<char>(in)), {});
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(control.find("\"text\""), std::string::npos) << control;

    ASSERT_TRUE(stop_session(state_, "SIM1"));
    ASSERT_TRUE(sink_.wait([&] { return !sink_.named("session-ended").empty(); }));
    EXPECT_TRUE(sink_.named("session-ended")[0]["reason"].get<std::string>().starts_with(
        "Video stream ended: "));
    EXPECT_FALSE(sink_.named("session-ended")[0].contains("window")) << "a page without a window";
    // Once stopped, the serial gets the same answer as a phone that was never connected.
    EXPECT_EQ(find_session(state_, "SIM1").error(), "SIM1 is not connected");
    auto after = (*session)->send_control(encode_control_msg(control::ResetVideo{}));
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().starts_with("Lost connection to the phone: "));
    ASSERT_TRUE(stop_session(state_, "SIM1"));  // twice is fine
    expect_nothing_left();
}

TEST_F(SessionOnSimulator, WithoutSoundOrControlOnlyVideoIsOpened) {
    phone();
    SessionOptions options;
    options.audio = false;
    options.control = false;
    auto started = start(options);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ((*started)["audio"], false);
    ASSERT_TRUE(sink_.wait([&] { return sink_.kinds.size() >= 3; }));
    auto session = find_session(state_, "SIM1");
    EXPECT_TRUE(
        (*session)->send_control(encode_control_msg(control::ResetVideo{})));  // nothing to send on
    // Nothing announces that an event will not come, so a wrong status gets 300 ms to show up
    // before the check.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(sink_.named("audio-status").empty());
    stop_all_sessions(state_);
    expect_nothing_left();
}

// A phone without usable sound still gets its session: the start succeeds and the trouble is told
// in one event.
TEST_F(SessionOnSimulator, SoundStatusFollowsThePhonesCodec) {
    struct Case {
        int codec;
        const char* message;
    };
    // Naming Case in the first element lets the compiler deduce the list's type for the bare
    // braces after it. The last message shows the id in hexadecimal, so 0x6f707573 must read
    // 6f707573.
    for (auto [codec, message] : {Case{0, "Sound needs Android 11 or newer."},
                                  {1, "The phone could not capture sound."},
                                  {0x6f707573, "Unexpected audio format (6f707573)."}}) {
        phone({{"audioCodecId", codec}});
        // Without this, the wait below would be satisfied by the previous round's status. A late
        // session-ended from that round does no harm, as the checks look at audio-status alone.
        sink_.events.clear();
        ASSERT_TRUE(start()) << codec;
        ASSERT_TRUE(sink_.wait([&] { return !sink_.named("audio-status").empty(); }));
        // Leaves time for a second status to arrive, which the count of one below would then
        // catch.
        std::this_thread::sleep_for(200ms);
        auto status = sink_.named("audio-status");
        ASSERT_EQ(status.size(), 1u);
        // The whole payload is compared, so this also shows that a start without a window name
        // adds no window key.
        EXPECT_EQ(
            status[0].dump(),
            Json({{"serial", "SIM1"}, {"state", "unavailable"}, {"message", message}}).dump());
        stop_all_sessions(state_);
    }
    expect_nothing_left();
}

TEST_F(SessionOnSimulator, FailedStartsSayWhyAndLeaveNothingBehind) {
    struct Case {
        Json server, top;
        bool missing_file;
        // The error must open with this sentence, while `contains` may stand anywhere in it.
        // Together they check the app's explanation and the words of adb or the phone that it
        // passes on.
        std::string starts_with;
        std::string contains;
    };
    const Case cases[] = {
        {{{"failBeforeReady", "Could not open camera"}},
         {},
         false,
         "The mirroring server stopped on the phone (exit code: 1).",
         "\nERROR: Could not open camera"},
        {{{"videoCodecId", 0}}, {}, false, "The phone could not start its video encoder.", "ERROR"},
        // Its reason comes through adb's pipe after the codec id came on the socket.
        {{{"videoCodecId", 1}, {"errorLogDelayMs", 400}},
         {},
         false,
         "The phone could not start its video encoder.",
         "\nERROR: Could not open the video encoder"},
        {{},
         {{"pushFails", "Read-only file system"}},
         false,
         "Could not copy the mirroring server to the phone. adb push ",
         "Read-only file system"},
        {{},
         {{"forwardFails", "cannot bind listener: Permission denied"}},
         false,
         "adb forward tcp:",
         "cannot bind listener: Permission denied"},
        {{}, {}, true, "Mirroring server missing: No such file or directory", ""},
    };
    for (const Case& c : cases) {
        // All cases share the lines below, so the trace tells which one failed, also for checks
        // inside expect_nothing_left().
        SCOPED_TRACE(c.starts_with);
        fs::remove_all(dir_ / "phone-SIM1");  // a fresh phone, without the server from before
        phone(c.server, c.top);
        if (c.missing_file) fs::remove(server_file_);
        auto started = start();
        ASSERT_FALSE(started);
        EXPECT_TRUE(started.error().starts_with(c.starts_with)) << started.error();
        EXPECT_NE(started.error().find(c.contains), std::string::npos) << started.error();
        EXPECT_EQ(find_session(state_, "SIM1").error(), "SIM1 is not connected");
        expect_nothing_left();
        // Puts the file back if this case removed it, so the order of the cases does not matter.
        std::ofstream(server_file_) << "a stand-in server file\n";
        (void)run_adb(std::nullopt, {"kill-server"});
    }
}

TEST_F(SessionOnSimulator, AServerThatNeverGetsReadyTimesOut) {
    phone({{"neverReady", true}});
    auto begin = std::chrono::steady_clock::now();
    auto started = start();
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().starts_with("Timed out waiting for the phone to start mirroring."))
        << started.error();
    // Shows that the start waited for the server and did not fail early for another reason. The
    // time includes the steps before the wait, and no upper limit is checked.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 9s);
    expect_nothing_left();
}

TEST_F(SessionOnSimulator, AStreamCutMidPacketEndsTheSessionWithTheServersErrors) {
    phone({{"cutVideoAfter", 4}});
    ASSERT_TRUE(start());
    ASSERT_TRUE(sink_.wait([&] { return !sink_.named("session-ended").empty(); }));
    auto ended = sink_.named("session-ended")[0];
    EXPECT_EQ(ended["serial"], "SIM1");
    EXPECT_TRUE(ended["reason"].get<std::string>().starts_with(
        "Video stream ended: failed to fill whole buffer"))
        << ended["reason"];
    // Four messages came through whole before the cut. The packet that broke off is not passed on
    // as a fifth.
    EXPECT_EQ(sink_.kinds.size(), 4u);
    // The session stays registered until the page stops it.
    ASSERT_TRUE(find_session(state_, "SIM1"));
    ASSERT_TRUE(stop_session(state_, "SIM1"));
    expect_nothing_left();
}

// Each session's events name the window whose page started it, so a window that mirrors the
// phone now does not take the end of an earlier session for its own.
TEST_F(SessionOnSimulator, ANewStartForThePhoneReplacesTheRunningSession) {
    phone();
    ASSERT_TRUE(start({}, "mirror-1"));
    auto first = find_session(state_, "SIM1");
    // Waiting for the first session's status before starting the second fixes the order of the
    // events: index 0 belongs to mirror-1 and index 1 to mirror-2.
    ASSERT_TRUE(sink_.wait([&] { return sink_.named("audio-status").size() == 1; }));
    EXPECT_EQ(sink_.named("audio-status")[0]["window"], "mirror-1");
    ASSERT_TRUE(start({}, "mirror-2"));
    auto second = find_session(state_, "SIM1");
    // The same serial now leads to a different session object, so the second start did not simply
    // reuse the first.
    EXPECT_NE(first->get(), second->get());
    // The first one was stopped: its stream ended.
    ASSERT_TRUE(sink_.wait([&] { return !sink_.named("session-ended").empty(); }));
    EXPECT_EQ(sink_.named("session-ended")[0]["window"], "mirror-1");
    ASSERT_TRUE(sink_.wait([&] { return sink_.named("audio-status").size() == 2; }));
    EXPECT_EQ(sink_.named("audio-status")[1]["window"], "mirror-2");
    stop_all_sessions(state_);
    ASSERT_TRUE(sink_.wait([&] { return sink_.named("session-ended").size() == 2; }));
    EXPECT_EQ(sink_.named("session-ended")[1]["window"], "mirror-2");
    expect_nothing_left();
}

// The page that started a session goes away (reloaded, its renderer gone): its session stops,
// but a newer session of the same phone, started meanwhile, stays.
TEST_F(SessionOnSimulator, ThePageGoingAwayStopsItsOwnSession) {
    phone();
    ASSERT_TRUE(start());
    ASSERT_TRUE(start());
    auto newer = find_session(state_, "SIM1");
    ASSERT_TRUE(newer);
    // Each start registered one callback, in order, so index 0 belongs to the replaced session and
    // index 1 to the running one.
    ASSERT_EQ(sink_.when_gone.size(), 2u);
    // This callback belongs to a session that is no longer registered. If it stopped whatever runs
    // under the serial, it would take the newer session down.
    sink_.when_gone[0]();
    auto still = find_session(state_, "SIM1");
    ASSERT_TRUE(still);
    EXPECT_EQ(still->get(), newer->get());
    sink_.when_gone[1]();
    EXPECT_FALSE(find_session(state_, "SIM1"));
    expect_nothing_left();
}

// Talvio closes while a start waits for the phone's server: the start gives up, stops what it
// began and registers nothing.
TEST_F(SessionOnSimulator, AStartUnderWayWhenTalvioClosesLeavesNothing) {
    phone({{"startDelayMs", 4000}});
    // Begins as a success holding null, so the failure checked below can only come from the
    // thread's own start(). It is read after join(), which makes the thread's write visible here.
    std::expected<Json, std::string> started;
    std::thread starting([&] { started = start(); });
    bool under_way = false;
    // A tunnel in the list means the start has got past its forward and, with the server held back
    // for 4 seconds, is still waiting. Closing earlier would test a different moment. The sleeps
    // alone allow 30 seconds.
    for (int i = 0; i < 3000 && !under_way; ++i) {
        auto forwards = run_adb(std::nullopt, {"forward", "--list"});
        under_way = forwards && forwards->find("tcp:") != std::string::npos;
        if (!under_way) std::this_thread::sleep_for(10ms);
    }
    // Not an ASSERT: returning here would destroy a thread that has not been joined, and that ends
    // the whole test program.
    EXPECT_TRUE(under_way);
    close_sessions(state_);
    starting.join();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Talvio is closing.");
    EXPECT_FALSE(find_session(state_, "SIM1"));
    expect_nothing_left();
}

}  // namespace
}  // namespace talvio
