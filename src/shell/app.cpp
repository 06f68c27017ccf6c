#include "shell/app.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QIcon>
#include <QPointer>
#include <QTimer>
#include <QWebEngineProfile>

#include <fmt/format.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "bridge/bridge_server.hpp"
#include "lib/adb.hpp"
#include "lib/app_commands.hpp"
#include "lib/app_state.hpp"
#include "lib/identity.hpp"
#include "serve/quit_signals.hpp"
#include "serve/serve.hpp"
#include "serve/startup.hpp"
#include "shell/app_scheme.hpp"
#include "shell/main_window.hpp"
#include "shell/platform_commands.hpp"
#include "shell/update_commands.hpp"
#include "shell/updater.hpp"
#include "shell/window_platform.hpp"
#include "transfer/transfer_commands.hpp"

namespace talvio {

namespace {

std::filesystem::path program_dir(char** argv) {
    return program_path(argv).parent_path();
}

QIcon window_icon(char** argv) {
    const auto dir = program_dir(argv);
    for (const auto& file :
         {dir / "icons" / "icon.png",
          dir.parent_path() / "share/icons/hicolor/256x256/apps/app.talvio.png"}) {
        QIcon icon(QString::fromStdString(file.string()));
        if (!icon.availableSizes().isEmpty()) return icon;
    }
    return QIcon::fromTheme(QStringLiteral("app.talvio"));
}

bool running_as_root() {
#ifndef _WIN32
    return ::geteuid() == 0;
#else
    return false;
#endif
}

// The whole life of the application; `restart_into` is set when it should start again as that
// program once everything here has ended.
int run_application(int argc, char** argv, std::optional<std::filesystem::path>& restart_into) {
    // Without a window the back end runs as the plain C++ program does; Qt only carries the
    // updater's downloads (on the workers, each with an event loop of its own).
    if (has_flag(argc, argv, "--serve")) {
        QCoreApplication app(argc, argv);
        QCoreApplication::setApplicationName(kProductName);
        QCoreApplication::setApplicationVersion(kVersion);
        Updater updater(update_config(argc, argv), program_path(argv));
        return run_serve(argc, argv, updater, restart_into);
    }

    // 1. The application object. Chromium's sandbox cannot run as root; Qt WebEngine switches
    // it off only through its own variable.
    if (running_as_root() && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    register_app_scheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QGuiApplication::setDesktopFileName(kAppId);
    QCoreApplication::setApplicationName(kProductName);
    QCoreApplication::setApplicationVersion(kVersion);

    // 2, 3. The opener and clipboard facilities of the desktop.
    WindowPlatform window_platform;
    Platform& platform = window_platform;

    // 4, 5. The updater and the process facility (restart ends the loop, then starts again).
    Updater updater(update_config(argc, argv), program_path(argv));
    std::function<void()> quit;
    auto restart = [&] {
        restart_into = updater.restart_program();
        // Let the answer reach the page first.
        QTimer::singleShot(200, &app, [&quit] { quit(); });
    };

    // 6. The shared state.
    AppState state;

    // 7. The commands and the bridge that carries them, on a thread of its own: the window's
    // operations it hands to this thread's event loop.
    CommandRegistry registry;
    BridgeServer bridge(registry);
    bridge.run_shell_commands_with([&app](std::function<void()> work) {
        QMetaObject::invokeMethod(&app, std::move(work), Qt::QueuedConnection);
    });
    EventSink& events = lasting_events(bridge);
    AppContext context = page_context(state, events, platform, resource_dir(argc, argv));
    add_page_commands(registry, context, platform);
    add_update_commands(registry, updater, restart);

    // 8. The application context.
    if (auto checked = check_page_files(); !checked) {
        std::fprintf(stderr, "failed to build the application context: %s\n",
                     checked.error().c_str());
        return 101;
    }

    // 9. Run.
    bridge.allow(page_permissions(registry));
    bridge.add_origin(kAppOrigin);
    if (!bridge.start()) fatal("error while running the application: cannot listen on 127.0.0.1");

    // A named profile keeps local storage (the page's settings) on disk.
    auto* profile = new QWebEngineProfile(QStringLiteral("Talvio"), &app);
    profile->installUrlSchemeHandler(kAppScheme, new AppSchemeHandler(bridge.port(), profile));
    // Each window's page names its window to the bridge, so window operations reach it.
    auto page_url = [&bridge](const std::string& rest) {
        return QUrl(
            QString::fromStdString(fmt::format("{}/#secret={}&bridge=127.0.0.1:{}&{}", kAppOrigin,
                                               bridge.secret(), bridge.port(), rest)));
    };
    QIcon icon = window_icon(argv);
    QPointer<MainWindow> window = new MainWindow(profile, page_url("window=main"), kProductName);
    window->setAttribute(Qt::WA_DeleteOnClose);
    if (!icon.isNull()) window->setWindowIcon(icon);
    window_platform.attach(window);
    window_platform.make_mirrors_with(
        [profile, page_url, icon](const std::string& name, const std::string& serial,
                                  const std::string& title) -> QWidget* {
            auto encoded = [](const std::string& text) {
                return QUrl::toPercentEncoding(QString::fromStdString(text)).toStdString();
            };
            auto* mirror = new MainWindow(profile,
                                          page_url(fmt::format("window={}&mirror={}&name={}", name,
                                                               encoded(serial), encoded(title))),
                                          QString::fromStdString(title), {420, 860}, {240, 320});
            mirror->setAttribute(Qt::WA_DeleteOnClose);
            if (!icon.isNull()) mirror->setWindowIcon(icon);
            mirror->show();
            return mirror;
        },
        [&events](const std::vector<MirrorWindow>& windows) {
            events.emit("mirror-windows", Json{{"windows", mirror_windows_json(windows)}});
        });
    // The window-event hook: mirror windows and sessions never outlive the main window.
    QObject::connect(window, &QObject::destroyed, [&state, &window_platform] {
        window_platform.close_mirror_windows();
        close_sessions(state);
        QCoreApplication::quit();
    });
    quit = [&window] {
        if (window) window->close();
    };
    QuitSignals quit_signals([&app, &quit] {
        QMetaObject::invokeMethod(
            &app, [&quit] { quit(); }, Qt::QueuedConnection);
    });
    window->show();

    int status = app.exec();
    delete window.data();  // runs the hook if the loop ended before the window was deleted
    bridge.close();
    if (!bridge.wait_for_workers(3000)) {
        // A command still waits for adb; nothing of the session is left, so do not wait longer.
        std::fflush(stdout);
        std::_Exit(status);
    }
    return status;
}

}  // namespace

int run(int argc, char** argv) {
    if (has_flag(argc, argv, "--version")) {
        std::printf("%s %s\n", kProductName, kVersion);
        return 0;
    }
    // Qt takes its own options out of argv; a restart gets them all back.
    std::vector<std::string> arguments(argv, argv + argc);
    std::optional<std::filesystem::path> restart_into;
    int status = run_application(argc, argv, restart_into);
    if (!restart_into) return status;
    return start_again(*restart_into, std::move(arguments));
}

}  // namespace talvio
