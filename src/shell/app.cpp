#include "shell/app.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QIcon>
#include <QPointer>
#include <QStandardPaths>
#include <QWebEngineProfile>

#include <fmt/format.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "bridge/bridge_server.hpp"
#include "bridge/ui_files.hpp"
#include "lib/adb.hpp"
#include "lib/app_commands.hpp"
#include "lib/app_state.hpp"
#include "lib/identity.hpp"
#include "lib/stack_thread.hpp"
#include "shell/app_scheme.hpp"
#include "shell/headless_platform.hpp"
#include "shell/main_window.hpp"
#include "shell/platform_commands.hpp"
#include "shell/quit_signals.hpp"
#include "shell/window_platform.hpp"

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

// Where the files that ship beside the program are: <program folder>/resources, or the folder
// given with --resource-dir (the phone simulator's demo and tests use that).
std::filesystem::path resource_dir(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string_view(argv[i]) == "--resource-dir") return argv[i + 1];
    std::error_code error;
    auto program = std::filesystem::canonical("/proc/self/exe", error);
    if (error) program = std::filesystem::absolute(argv[0]);
    return program.parent_path() / "resources";
}

bool has_flag(int argc, char** argv, std::string_view flag) {
    for (int i = 1; i < argc; ++i)
        if (flag == argv[i]) return true;
    return false;
}

bool running_as_root() {
#ifndef _WIN32
    return ::geteuid() == 0;
#else
    return false;
#endif
}

}  // namespace

int run(int argc, char** argv) {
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

    // 6. The shared state.
    AppState state;

    // 7. The commands and the bridge that carries them.
    CommandRegistry registry;
    BridgeServer bridge(registry);
    AppContext context{
        state,
        bridge,
        run_adb,
        adb_command,
        [&platform](const std::string& text) { (void)platform.write_clipboard_text(text); },
        resource_dir(argc, argv) / "scrcpy-server"};
    add_app_commands(registry, context);
    add_platform_commands(registry, platform);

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
    bridge.allow(page_permissions(registry));
    if (!serve) bridge.add_origin(kAppOrigin);
    if (!bridge.start()) fatal("error while running the application: cannot listen on 127.0.0.1");

    QPointer<MainWindow> window;
    if (serve) {
        std::printf("%s\n", bridge.page_url().c_str());
        std::fflush(stdout);
        on_quit_signal([&] {
            stop_all_sessions(state);
            QCoreApplication::quit();
        });
    } else {
        // A named profile keeps local storage (the page's settings) on disk.
        auto* profile = new QWebEngineProfile(QStringLiteral("Talvio"), app.get());
        profile->installUrlSchemeHandler(kAppScheme, new AppSchemeHandler(profile));
        QUrl page(QString::fromStdString(fmt::format("{}/#secret={}&bridge=127.0.0.1:{}",
                                                     kAppOrigin, bridge.secret(), bridge.port())));
        window = new MainWindow(profile, page);
        window->setAttribute(Qt::WA_DeleteOnClose);
        QIcon icon(QCoreApplication::applicationDirPath() + "/icons/icon.png");
        if (!icon.isNull()) window->setWindowIcon(icon);
        window_platform.attach(window);
        // The window-event hook: sessions never outlive the window.
        QObject::connect(window, &QObject::destroyed, [&state] { stop_all_sessions(state); });
        on_quit_signal([&window] {
            if (window) window->close();
        });
        window->show();
    }

    int status = app->exec();
    delete window.data();  // runs the hook if the loop ended before the window was deleted
    if (!bridge.wait_for_workers(3000)) {
        // A command still waits for adb; nothing of the session is left, so do not wait longer.
        std::fflush(stdout);
        std::_Exit(status);
    }
    return status;
}

}  // namespace talvio
