#include "shell/quit_signals.hpp"

#include <QCoreApplication>
#include <QSocketNotifier>

#ifndef _WIN32
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace talvio {

#ifndef _WIN32

namespace {

int signal_pipe[2] = {-1, -1};

void forward_signal(int) {
    char byte = 1;
    [[maybe_unused]] auto written = ::write(signal_pipe[1], &byte, 1);
}

}  // namespace

void on_quit_signal(std::function<void()> on_quit) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signal_pipe) != 0) return;
    auto* notifier =
        new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier,
                     [notifier, on_quit = std::move(on_quit)] {
                         char byte;
                         [[maybe_unused]] auto got = ::read(signal_pipe[0], &byte, 1);
                         notifier->setEnabled(false);
                         on_quit();
                     });
    struct sigaction action = {};
    action.sa_handler = forward_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A closed terminal ends Talvio the same orderly way, recordings finished.
    sigaction(SIGHUP, &action, nullptr);
    // A closed standard error (or any peer gone) is an error to handle, not a reason to die.
    signal(SIGPIPE, SIG_IGN);
}

#else

void on_quit_signal(std::function<void()>) {}  // the window's close is the way to quit there

#endif

}  // namespace talvio
