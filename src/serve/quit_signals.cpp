#include "serve/quit_signals.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <csignal>
#include <mutex>
#include <thread>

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
}

QuitSignals::~QuitSignals() {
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

}  // namespace talvio
