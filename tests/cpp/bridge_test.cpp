// The bridge with a real WebSocket client on loopback: where commands run, and what a page's
// connection carries while the shell's thread is busy.
#include "bridge/bridge_server.hpp"

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/time.h>
#endif

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>

namespace talvio {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::chrono::seconds kDeadline{30};

// Work handed to the shell, run only when the test says so: the shell's thread is busy until
// then.
class HeldShell {
  public:
    void post(std::function<void()> work) {
        std::lock_guard guard(mutex_);
        held_.push_back(std::move(work));
        changed_.notify_all();
    }
    bool wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        // Work posted before the call counts too, since the condition is tested before waiting.
        // False means that the deadline passed with fewer items held.
        return changed_.wait_for(lock, kDeadline, [&] { return held_.size() >= count; });
    }
    void run_all() {
        std::deque<std::function<void()>> work;
        {
            std::lock_guard guard(mutex_);
            // Takes the work out under the lock but runs it after the release, so an item may post
            // more without deadlocking; that stays held for the next run. The items run in posting
            // order on the calling thread, so the test itself plays the shell.
            work.swap(held_);
        }
        for (auto& item : work) item();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> held_;
};

// A page's end of the bridge: a WebSocket with the page's Origin, whose reads give up after the
// deadline instead of waiting for good.
class PageClient {
  public:
    PageClient(const BridgeServer& bridge, const std::string& window) : ws_(io_) {
        std::string port = std::to_string(bridge.port());
        asio::connect(ws_.next_layer(), tcp::resolver(io_).resolve("127.0.0.1", port));
#ifndef _WIN32
        timeval limit{static_cast<time_t>(kDeadline.count()), 0};
        ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit,
                     sizeof limit);
#endif
        std::string host = "127.0.0.1:" + port;
        // Must be set before the handshake, which sends the request. Origin and Host name the same
        // address and port, as for a page loaded from the bridge itself.
        ws_.set_option(websocket::stream_base::decorator([host](websocket::request_type& request) {
            request.set(beast::http::field::origin, "http://" + host);
        }));
        std::string target = "/bridge?secret=" + bridge.secret();
        // The name is appended without escaping, so a percent-encoded one reaches the bridge as
        // written.
        if (!window.empty()) target += "&window=" + window;
        ws_.handshake(host, target);
    }

    // Sends without waiting for an answer, so several calls can be open at once and their answers
    // are told apart by id.
    void call(std::uint64_t id, const std::string& cmd, const Json& args) {
        ws_.text(true);
        ws_.write(asio::buffer(Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump()));
    }

    // The next message: text parsed, binary as its bytes after the channel id.
    struct Message {
        std::optional<Json> text;
        std::uint32_t channel = 0;
        std::string binary;
    };
    Message next() {
        beast::flat_buffer buffer;
        ws_.read(buffer);
        std::string bytes = beast::buffers_to_string(buffer.cdata());
        if (ws_.got_text()) return {Json::parse(bytes), 0, {}};
        std::uint32_t channel = 0;
        // The channel id is the first four bytes, high byte first: 00 00 00 07 gives 7. A binary
        // message needs at least those four.
        for (int i = 0; i < 4; ++i) channel = (channel << 8) | std::uint8_t(bytes[i]);
        return {std::nullopt, channel, bytes.substr(4)};
    }

    void close() {
        beast::error_code ignored;
        // Drops the TCP connection with no WebSocket closing handshake, as when a page vanishes.
        ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        ws_.next_layer().close(ignored);
    }

  private:
    asio::io_context io_;
    websocket::stream<tcp::socket> ws_;
};

class BridgeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        using enum ArgType;
        registry_.add({"shell_op", {{"n", Integer}}, RunsOn::Shell, [](const Args& a) {
                           return Json(a.integer("n"));
                       }});
        registry_.add(
            {"caller", {}, RunsOn::Shell, [](const Args& a) { return Json(a.caller()); }});
        registry_.add(
            {"frames", {{"onData", Channel}}, RunsOn::Worker, [](const Args& a) {
                 auto channel = a.channel("onData");
                 for (int i = 0; i < 5; ++i) {
                     std::string text = "frame " + std::to_string(i);
                     auto sent = channel->send(
                         {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
                     // A failed send ends the loop and becomes the call's error; without one the
                     // answer is null, after the fifth frame.
                     if (!sent) return CommandResult(std::unexpected(sent.error()));
                 }
                 return CommandResult(Json(nullptr));
             }});
        registry_.add({"watch", {{"onData", Channel}}, RunsOn::Worker, [this](const Args& a) {
                           // The callback outlives the call, which is answered at once. The
                           // promise can be set only once, so a test may use this command for one
                           // channel only.
                           a.channel("onData")->when_closed([this] { page_gone_.set_value(); });
                           return Json(nullptr);
                       }});
        bridge_.allow({"shell_op", "caller", "frames", "watch"});
    }

    CommandRegistry registry_;
    HeldShell shell_;
    std::promise<void> page_gone_;
    // Declared last, so it is destroyed first, while the registry it refers to and the shell and
    // promise used by callbacks still exist.
    BridgeServer bridge_{registry_};
};

TEST_F(BridgeTest, ChannelFramesFlowWhileTheShellIsBusyAndShellCallsAnswerInOrder) {
    // Set before start, so that the first shell command is already handed to the held shell.
    bridge_.run_shell_commands_with([this](std::function<void()> work) { shell_.post(work); });
    ASSERT_TRUE(bridge_.start());
    PageClient page(bridge_, "main");
    page.call(1, "shell_op", {{"n", 10}});
    page.call(2, "shell_op", {{"n", 20}});
    page.call(3, "frames", {{"onData", {{"channel", 7}}}});

    // The shell holds both calls; the frames and their call's answer come all the same.
    std::vector<std::string> frames;
    std::optional<Json> frames_answer;
    // The answer may come before, between or after the frames; the loop wants all five and the
    // answer. An answer to call 1 or 2 would mean the held shell was bypassed, and the assertion
    // on the id stops the test.
    while (frames.size() < 5 || !frames_answer) {
        auto message = page.next();
        if (message.text) {
            ASSERT_EQ((*message.text)["id"], 3) << message.text->dump();
            frames_answer = message.text;
        } else {
            EXPECT_EQ(message.channel, 7u);
            frames.push_back(message.binary);
        }
    }
    EXPECT_EQ(*frames_answer, (Json{{"id", 3}, {"ok", nullptr}}));
    EXPECT_EQ(frames,
              (std::vector<std::string>{"frame 0", "frame 1", "frame 2", "frame 3", "frame 4"}));
    // Both calls must have been posted before run_all, or a late one would stay held and its
    // answer never come.
    ASSERT_TRUE(shell_.wait_for(2));

    shell_.run_all();
    EXPECT_EQ(page.next().text, (Json{{"id", 1}, {"ok", 10}}));
    EXPECT_EQ(page.next().text, (Json{{"id", 2}, {"ok", 20}}));
}

TEST_F(BridgeTest, WithoutAShellItsCommandsRunOnTheBridgeWithTheCallersWindow) {
    ASSERT_TRUE(bridge_.start());
    // Lower-case letters, digits and hyphens pass, and percent-encoding is decoded first. An
    // upper-case letter, an underscore or a length of 33 turns the name into an empty one, yet the
    // connection and the call still work.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"main", "main"},
        {"mirror-12", "mirror-12"},
        {"", ""},
        {"Main", ""},
        {"mirror_1", ""},
        {"%6d%61%69%6e", "main"},
        {std::string(33, 'a'), ""},
    };
    for (const auto& [given, seen] : cases) {
        PageClient page(bridge_, given);
        page.call(1, "caller", Json::object());
        EXPECT_EQ(page.next().text, (Json{{"id", 1}, {"ok", seen}})) << given;
        page.close();
    }
}

TEST_F(BridgeTest, APagesChannelsCloseWhenItsConnectionDoes) {
    ASSERT_TRUE(bridge_.start());
    PageClient page(bridge_, "main");
    page.call(1, "watch", {{"onData", {{"channel", 1}}}});
    // Reading the answer first guarantees that when_closed was called before the connection is
    // dropped.
    EXPECT_EQ(page.next().text, (Json{{"id", 1}, {"ok", nullptr}}));
    auto gone = page_gone_.get_future();
    EXPECT_EQ(gone.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    page.close();
    EXPECT_EQ(gone.wait_for(kDeadline), std::future_status::ready);
}

}  // namespace
}  // namespace talvio
