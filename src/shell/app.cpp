#include "shell/app.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QIcon>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>
#include <QWebEngineProfile>

#include <fmt/format.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#else
#include <QProcess>
#endif

#include "bridge/bridge_server.hpp"
#include "bridge/ui_files.hpp"
#include "lib/adb.hpp"
#include "lib/app_commands.hpp"
#include "lib/app_state.hpp"
#include "lib/identity.hpp"
#include "lib/stack_thread.hpp"
#include "shell/app_scheme.hpp"
#include "shell/bridge_thread.hpp"
#include "shell/headless_platform.hpp"
#include "shell/main_window.hpp"
#include "shell/platform_commands.hpp"
#include "shell/quit_signals.hpp"
#include "shell/update_commands.hpp"
#include "shell/updater.hpp"
#include "shell/window_platform.hpp"
#include "transfer/transfer_commands.hpp"

namespace talvio {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::exit(101);
}

// What the window needs before it opens: the page files it will serve, checked to be whole.
std::expected<void, std::string> build_context() {
    const EmbeddedFile* page = find_ui_file("/index.html");
    if (!page) return std::unexpected("the page files are not built into this program");
    for (const EmbeddedFile& file : ui_files())
        if (auto plain = decompress(file); !plain) return std::unexpected(plain.error());
    return {};
}

std::filesystem::path program_path(char** argv) {
    std::error_code error;
    auto program = std::filesystem::canonical("/proc/self/exe", error);
    if (error) program = std::filesystem::absolute(argv[0]);
    return program;
}

std::filesystem::path program_dir(char** argv) {
    return program_path(argv).parent_path();
}

bool has_flag(int argc, char** argv, std::string_view flag) {
    for (int i = 1; i < argc; ++i)
        if (flag == argv[i]) return true;
    return false;
}

std::optional<std::string> flag_value(int argc, char** argv, std::string_view flag) {
    for (int i = 1; i + 1 < argc; ++i)
        if (flag == argv[i]) return argv[i + 1];
    return std::nullopt;
}

// Where the files that ship with the program are: <program folder>/resources in the build tree,
// <prefix>/share/talvio/resources when installed, or the folder given with --resource-dir (the
// phone simulator's demo and tests use that).
std::filesystem::path resource_dir(int argc, char** argv) {
    if (auto given = flag_value(argc, argv, "--resource-dir")) return *given;
    const auto dir = program_dir(argv);
    std::error_code error;
    if (std::filesystem::is_directory(dir / "resources", error)) return dir / "resources";
    return dir.parent_path() / "share" / "talvio" / "resources";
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

// The build's update settings, or a staging server's given with --update-config FILE.
UpdateConfig update_config(int argc, char** argv) {
    auto file = flag_value(argc, argv, "--update-config");
    if (!file) return built_in_update_config();
    auto config = read_update_config(*file);
    if (!config) {
        std::fprintf(stderr, "%s\n", config.error().c_str());
        return {};
    }
    return *config;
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
    const bool serve = has_flag(argc, argv, "--serve");

    // 1. The application object. Chromium's sandbox cannot run as root; Qt WebEngine switches
    // it off only through its own variable.
    if (!serve && running_as_root() && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    std::unique_ptr<QCoreApplication> app;
    if (serve) {
        app = std::make_unique<QCoreApplication>(argc, argv);
    } else {
        register_app_scheme();
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        app = std::make_unique<QApplication>(argc, argv);
        QGuiApplication::setDesktopFileName(kAppId);
    }
    QCoreApplication::setApplicationName(kProductName);
    QCoreApplication::setApplicationVersion(kVersion);

    // 2, 3. The opener and clipboard facilities: the desktop, or its headless stand-in.
    WindowPlatform window_platform;
    const char* shell_log = std::getenv("TALVIO_SHELL_LOG");
    HeadlessPlatform headless_platform(shell_log ? shell_log : "");
    Platform& platform = serve ? static_cast<Platform&>(headless_platform) : window_platform;

    // 4, 5. The updater and the process facility (restart ends the loop, then starts again).
    Updater updater(update_config(argc, argv), program_path(argv));
    std::function<void()> quit;
    auto restart = [&] {
        restart_into = updater.restart_program();
        // Let the answer reach the page first.
        QTimer::singleShot(200, app.get(), [&quit] { quit(); });
    };

    // 6. The shared state.
    AppState state;

    // 7. The commands and the bridge that carries them.
    CommandRegistry registry;
    BridgeThread bridge_thread(registry);
    BridgeServer& bridge = bridge_thread.server();
    // Session threads are detached and may still report while the process ends, after the
    // bridge: its outbox drops what comes late, and is kept for the life of the process.
    EventSink& events = **new std::shared_ptr<EventSink>(bridge.events());
    AppContext context{
        state,
        events,
        run_adb,
        adb_command,
        [&platform](const std::string& text) { (void)platform.write_clipboard_text(text); },
        resource_dir(argc, argv) / "scrcpy-server"};
    add_app_commands(registry, context);
    add_transfer_commands(registry, context);
    add_platform_commands(registry, platform);
    add_update_commands(registry, updater, restart);

    // 8. The application context, built on a thread with a roomy stack.
    std::expected<void, std::string> built;
    if (!run_on_thread_with_stack(kContextStack, [&] { built = build_context(); }))
        fatal("unable to create thread with 8MiB stack");
    if (!built) {
        std::fprintf(stderr, "failed to build the application context: %s\n",
                     built.error().c_str());
        return 101;
    }

    // 9. Run.
    bool listening = false;
    bridge_thread.run([&] {
        bridge.allow(page_permissions(registry));
        if (!serve) bridge.add_origin(kAppOrigin);
        listening = bridge.start();
    });
    if (!listening) fatal("error while running the application: cannot listen on 127.0.0.1");

    QPointer<MainWindow> window;
    if (serve) {
        std::printf("%s\n", bridge.page_url().c_str());
        std::fflush(stdout);
        quit = [&state] {
            close_sessions(state);
            QCoreApplication::quit();
        };
        on_quit_signal(quit);
    } else {
        // A named profile keeps local storage (the page's settings) on disk.
        auto* profile = new QWebEngineProfile(QStringLiteral("Talvio"), app.get());
        profile->installUrlSchemeHandler(kAppScheme, new AppSchemeHandler(bridge.port(), profile));
        // Each window's page names its window to the bridge, so window operations reach it.
        auto page_url = [&bridge](const std::string& rest) {
            return QUrl(QString::fromStdString(fmt::format("{}/#secret={}&bridge=127.0.0.1:{}&{}",
                                                           kAppOrigin, bridge.secret(),
                                                           bridge.port(), rest)));
        };
        QIcon icon = window_icon(argv);
        window = new MainWindow(profile, page_url("window=main"), kProductName);
        window->setAttribute(Qt::WA_DeleteOnClose);
        if (!icon.isNull()) window->setWindowIcon(icon);
        window_platform.attach(window);
        window_platform.make_mirrors_with(
            [profile, page_url, icon](const std::string& name, const std::string& serial,
                                      const std::string& title) -> QWidget* {
                auto encoded = [](const std::string& text) {
                    return QUrl::toPercentEncoding(QString::fromStdString(text)).toStdString();
                };
                auto* mirror =
                    new MainWindow(profile,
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
        on_quit_signal(quit);
        window->show();
    }

    int status = app->exec();
    delete window.data();  // runs the hook if the loop ended before the window was deleted
    bridge_thread.close();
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
    std::fflush(stdout);
    std::fflush(stderr);
#ifndef _WIN32
    std::vector<char*> args;
    for (std::string& argument : arguments) args.push_back(argument.data());
    args.push_back(nullptr);
    // Whatever is still open belongs to the old run: the web engine's helpers wait on their
    // sockets to us and would live on beside the new run.
    ::close_range(3, ~0U, 0);
    ::execv(restart_into->c_str(), args.data());
    std::fprintf(stderr, "Could not start %s again: %s\n", restart_into->c_str(),
                 std::strerror(errno));
    return 1;
#else
    QStringList rest;
    for (std::size_t i = 1; i < arguments.size(); ++i) rest << QString::fromStdString(arguments[i]);
    return QProcess::startDetached(QString::fromStdWString(restart_into->wstring()), rest) ? 0 : 1;
#endif
}

}  // namespace talvio
