#pragma once

#include <functional>

namespace talvio {

// Calls on_quit on the event loop when the process is asked to end (SIGINT, SIGTERM), so that
// sessions are stopped and nothing is left behind on the phone.
void on_quit_signal(std::function<void()> on_quit);

}  // namespace talvio
