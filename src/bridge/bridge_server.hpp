#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "lib/command_registry.hpp"
#include "lib/events.hpp"

namespace talvio {

// The loopback endpoint between page and back end: serves the embedded page and carries calls,
// results, events and channel messages over one WebSocket per page. It runs on a thread of its
// own, so the phone's picture never waits behind a window's drawing; commands that block run on
// a pool of workers.
class BridgeServer : public EventSink {
  public:
    // Runs a command where the shell's window operations must run, later, in the order given.
    using ShellPoster = std::function<void(std::function<void()> work)>;

    explicit BridgeServer(const CommandRegistry& registry);
    ~BridgeServer() override;

    // Names the commands the page may call; the registry may hold more.
    void allow(std::set<std::string> allowed);
    // The origins whose pages may connect besides the bridge's own http origin.
    void add_origin(const std::string& origin);
    // Where the commands that run on the shell's thread go; without it they run on the
    // bridge's own thread like the few quick ones.
    void run_shell_commands_with(ShellPoster post);
    // Listens on 127.0.0.1 on a port the system picks. False when that fails. The settings above
    // are made before.
    bool start();

    std::uint16_t port() const;
    const std::string& secret() const;
    // http://127.0.0.1:<port>/#secret=<hex>
    std::string page_url() const;

    void emit(std::string_view event, const Json& payload) override;
    // The events' way in for threads that may outlive the bridge: what comes after it is gone
    // is dropped.
    std::shared_ptr<EventSink> events() const;

    // Stops listening and closes every page's connection, so no new command comes in.
    void close();

    // Waits up to `ms` for running worker commands; false if some are still busy.
    bool wait_for_workers(int ms);

  private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace talvio
