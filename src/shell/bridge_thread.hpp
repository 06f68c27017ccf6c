#pragma once

#include <QObject>
#include <QThread>

#include <functional>
#include <memory>

#include "bridge/bridge_server.hpp"

namespace talvio {

// The bridge on a thread and event loop of its own. In the window the GUI thread also draws
// the web view, and the phone's picture must not wait behind that. The server is made, run and
// ended on that thread, since Qt's sockets belong to the thread that made them.
class BridgeThread {
  public:
    explicit BridgeThread(const CommandRegistry& registry);
    // Ends the server on its thread, then the thread.
    ~BridgeThread();

    BridgeServer& server() { return *server_; }
    // Runs work on the bridge's thread and waits for it. Only while this thread's event loop
    // runs, or before anything can ask this thread to wait.
    void run(const std::function<void()>& work);
    // Closes the pages' connections, so no new command starts. Runs this thread's events
    // while it waits: a window operation of the page may be waiting for them.
    void close();

  private:
    void run_waiting(std::function<void()> work);

    QThread thread_;
    QObject anchor_;  // lives on thread_: where work is sent
    std::unique_ptr<BridgeServer> server_;
};

}  // namespace talvio
