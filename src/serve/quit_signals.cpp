#include "serve/quit_signals.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <csignal>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

namespace talvio {

namespace asio = boost::asio;

struct QuitSignals::Watch {
    explicit Watch(std::function<void()> on_quit) : on_quit(std::move(on_quit)) {}

    void quit() { std::call_once(once, on_quit); }

    std::function<void()> on_quit;
    std::once_flag once;
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    asio::signal_set signals{io};
    asio::steady_timer delay{io};
    std::thread thread;
};

#ifdef _WIN32
namespace {

// Windows asks a console program to end with console control events. Ctrl+C also reaches the C
// runtime's SIGINT, but closing the console window, logging off and shutting down reach only a
// handler, and Windows ends the process as soon as the handler returns: so after asking for the
// quit the handler waits, and the process ends when the orderly quit has run (or when Windows
// stops waiting, after some seconds).
std::mutex console_mutex;
std::function<void()> console_quit;

BOOL WINAPI on_console_event(DWORD type);

}  // namespace
#endif

QuitSignals::QuitSignals(std::function<void()> on_quit)
    : watch_(std::make_unique<Watch>(std::move(on_quit))) {
    Watch& watch = *watch_;
    watch.signals.add(SIGINT);
    watch.signals.add(SIGTERM);
#ifdef SIGHUP
    // A closed terminal ends Talvio the same orderly way, recordings finished.
    watch.signals.add(SIGHUP);
#endif
#ifndef _WIN32
    // A closed standard error (or any peer gone) is an error to handle, not a reason to die.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    watch.signals.async_wait([&watch](const boost::system::error_code& error, int) {
        if (!error) watch.quit();
    });
    watch.thread = std::thread([&watch] { watch.io.run(); });
#ifdef _WIN32
    {
        std::lock_guard lock(console_mutex);
        console_quit = [&watch] { asio::post(watch.io, [&watch] { watch.quit(); }); };
    }
    SetConsoleCtrlHandler(on_console_event, TRUE);
#endif
}

QuitSignals::~QuitSignals() {
#ifdef _WIN32
    SetConsoleCtrlHandler(on_console_event, FALSE);
    {
        std::lock_guard lock(console_mutex);
        console_quit = nullptr;
    }
#endif
    watch_->work.reset();
    watch_->io.stop();
    watch_->thread.join();
}

void QuitSignals::quit_after(std::chrono::milliseconds delay) {
    Watch& watch = *watch_;
    asio::post(watch.io, [&watch, delay] {
        watch.delay.expires_after(delay);
        watch.delay.async_wait([&watch](const boost::system::error_code& error) {
            if (!error) watch.quit();
        });
    });
}

#ifdef _WIN32
namespace {

BOOL WINAPI on_console_event(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            break;
        default:
            return FALSE;
    }
    {
        std::lock_guard lock(console_mutex);
        if (!console_quit) return FALSE;
        console_quit();
    }
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) return TRUE;
    Sleep(INFINITE);
    return TRUE;
}

}  // namespace
#endif

}  // namespace talvio
