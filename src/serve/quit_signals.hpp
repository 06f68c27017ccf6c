#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace talvio {

// Calls on_quit once, on a thread of its own, when the process is asked to end (SIGINT, SIGTERM,
// and SIGHUP where there is one; on Windows also the console's Ctrl+C, Ctrl+Break, closing the
// console window, logging off and shutting down), so that recordings are finished, sessions
// stopped and nothing is left behind on the phone.
class QuitSignals {
  public:
    explicit QuitSignals(std::function<void()> on_quit);
    // Stops watching; on_quit is not called after this returns.
    ~QuitSignals();

    // Ends the same way after `delay`, as if asked to (a restart lets its answer reach the page
    // first).
    void quit_after(std::chrono::milliseconds delay);

  private:
    struct Watch;
    std::unique_ptr<Watch> watch_;
};

}  // namespace talvio
