/*
 * Carries out window, clipboard, file manager and link requests on the thread that owns the Qt
 * windows, whichever thread asks. Requests go through on_gui_thread(), and most that name a window
 * also through on_window(), which turns the name into a live widget or an error. Mirror windows
 * are kept in mirrors_, which has no lock because it is read and changed on that one thread. An
 * entry appears when a window is made and goes when its widget is destroyed; mirrors_changed_, if
 * set, gets the new list both times.
 */
#include "shell/window_platform.hpp"

#ifdef _WIN32
#include "lib/explorer_reveal.hpp"
#endif

#include <QClipboard>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QThread>
#include <QUrl>
#include <QWindow>

#if defined(Q_OS_LINUX)
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#else
#include <QProcess>
#endif

namespace talvio {

namespace {

using Result = std::expected<void, std::string>;

// Runs work on the GUI thread and waits for it.
Result on_gui_thread(const std::function<Result()>& work) {
    // Without an application object there is no thread to run on, so the work is refused. A call
    // already on the GUI thread runs the work directly, because a blocking queued call to one's
    // own thread would wait for itself forever.
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return std::unexpected("The window is not running.");
    if (QThread::currentThread() == app->thread()) return work();
    Result result;
    QMetaObject::invokeMethod(
        app, [&] { result = work(); }, Qt::BlockingQueuedConnection);
    return result;
}

void open_folder(const QString& folder) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

}  // namespace

// An empty name or "main" means the main window; other names are looked up in mirrors_. The lookup
// runs inside the GUI-thread call, so the widget cannot go away between being found and being
// used. An unknown name and a destroyed window give the same error.
Result WindowPlatform::on_window(const std::string& window,
                                 const std::function<Result(QWidget&)>& work) {
    return on_gui_thread([&]() -> Result {
        QWidget* target = main_.data();
        if (!window.empty() && window != "main") {
            auto found = mirrors_.find(window);
            target = found == mirrors_.end() ? nullptr : found->second.window.data();
        }
        if (!target) return std::unexpected("The window is closed.");
        return work(*target);
    });
}

// Reads mirrors_ without changing threads, so callers must already be on the windows' thread. The
// order is that of the names as text: mirror-10 comes before mirror-2.
std::vector<MirrorWindow> WindowPlatform::listed() const {
    std::vector<MirrorWindow> out;
    for (const auto& [name, mirror] : mirrors_) out.push_back({name, mirror.serial});
    return out;
}

Result WindowPlatform::set_title(const std::string& window, const std::string& title) {
    return on_window(window, [&](QWidget& w) -> Result {
        w.setWindowTitle(QString::fromStdString(title));
        return {};
    });
}

Result WindowPlatform::set_inner_size(const std::string& window, int width, int height) {
    return on_window(window, [&](QWidget& w) -> Result {
        // The size is meant for the normal window, so a maximized or full-screen one leaves that
        // state first.
        if (w.isMaximized() || w.isFullScreen()) w.showNormal();
        w.resize(width, height);
        return {};
    });
}

Result WindowPlatform::set_always_on_top(const std::string& window, bool on) {
    return on_window(window, [&](QWidget& w) -> Result {
        // Leaving early when nothing changes spares the window being hidden and shown again.
        if (w.windowFlags().testFlag(Qt::WindowStaysOnTopHint) == on) return {};
        w.setWindowFlag(Qt::WindowStaysOnTopHint, on);
        w.show();  // changing window flags hides a top-level widget
        return {};
    });
}

Result WindowPlatform::start_dragging(const std::string& window) {
    return on_window(window, [&](QWidget& w) -> Result {
        // The native handle is null until the widget has a native window, and startSystemMove()
        // returns false where the platform cannot do it.
        QWindow* handle = w.windowHandle();
        if (!handle || !handle->startSystemMove())
            return std::unexpected("This desktop does not let Talvio move its window.");
        return {};
    });
}

Result WindowPlatform::toggle_maximize(const std::string& window) {
    return on_window(window, [&](QWidget& w) -> Result {
        if (w.isMaximized())
            w.showNormal();
        else
            w.showMaximized();
        return {};
    });
}

Result WindowPlatform::open_mirror_window(const std::string& serial, const std::string& title) {
    return on_gui_thread([&]() -> Result {
        for (auto& [name, mirror] : mirrors_) {
            // A phone gets one mirror window: a second request brings the existing one forward and
            // leaves its title alone. An entry whose widget is already gone is passed over.
            if (mirror.serial != serial || !mirror.window) continue;
            QWidget& w = *mirror.window;
            if (w.isMinimized()) w.showNormal();
            w.raise();
            w.activateWindow();
            return {};
        }
        if (!make_mirror_ || !main_) return std::unexpected("Talvio is closing.");
        // The number only goes up, so a late call naming a closed window finds nothing rather than
        // a newer window.
        std::string name = "mirror-" + std::to_string(next_mirror_++);
        QWidget* window = make_mirror_(name, serial, title);
        mirrors_[name] = Mirror{serial, window};
        QObject::connect(window, &QObject::destroyed, [this, name] {
            // Erased before the callback, so the list passed on no longer holds this window.
            mirrors_.erase(name);
            if (mirrors_changed_) mirrors_changed_(listed());
        });
        if (mirrors_changed_) mirrors_changed_(listed());
        return {};
    });
}

Result WindowPlatform::close_window(const std::string& window) {
    return on_gui_thread([&]() -> Result {
        // The main window has no entry in mirrors_, so asking for "main" ends in this error.
        auto found = mirrors_.find(window);
        if (found == mirrors_.end() || !found->second.window)
            return std::unexpected("Only a mirror window closes this way.");
        found->second.window->close();
        return {};
    });
}

std::vector<MirrorWindow> WindowPlatform::mirror_windows() {
    std::vector<MirrorWindow> out;
    (void)on_gui_thread([&]() -> Result {
        out = listed();
        return {};
    });
    return out;
}

void WindowPlatform::close_mirror_windows() {
    // Each deletion runs the destroyed handler, which erases from mirrors_, so the loop that
    // deletes must walk a copy.
    std::vector<QPointer<QWidget>> open;
    for (auto& [name, mirror] : mirrors_) open.push_back(mirror.window);
    // Deleted rather than closed: the event loop may not run again to delete them later.
    for (QPointer<QWidget>& window : open) delete window.data();
}

Result WindowPlatform::write_clipboard_text(const std::string& text) {
    return on_gui_thread([&]() -> Result {
        QGuiApplication::clipboard()->setText(QString::fromStdString(text));
        return {};
    });
}

Result WindowPlatform::write_clipboard_image(std::span<const std::uint8_t> png) {
    // Decoding happens on the calling thread, so a large image does not hold up the windows; only
    // the clipboard needs the GUI thread.
    QImage image = QImage::fromData(png.data(), static_cast<int>(png.size()), "PNG");
    if (image.isNull()) return std::unexpected("The image is not a readable PNG file.");
    return on_gui_thread([&]() -> Result {
        QGuiApplication::clipboard()->setImage(image);
        return {};
    });
}

Result WindowPlatform::reveal(const std::string& path) {
    QFileInfo item(QString::fromStdString(path));
    if (!item.exists()) return std::unexpected(path + " does not exist.");
    QString absolute = item.absoluteFilePath();
    return on_gui_thread([&]() -> Result {
#if defined(Q_OS_LINUX)
        // The file manager's own interface opens the folder with the item selected; without one
        // running, the folder alone opens.
        QDBusMessage call = QDBusMessage::createMethodCall(
            "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1", "ShowItems");
        call << QStringList{QUrl::fromLocalFile(absolute).toString()} << QString();
        QDBusConnection bus = QDBusConnection::sessionBus();
        // A folder opens itself, a file the folder around it: /a/b.txt gives /a.
        QString folder = item.isDir() ? absolute : item.absolutePath();
        if (!bus.isConnected()) {
            open_folder(folder);
            return {};
        }
        // The reply is not waited for, so success here means only that the request went out. An
        // error reply, or none within 5000 ms, opens the plain folder instead.
        auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                         [folder](QDBusPendingCallWatcher* done) {
                             if (done->isError()) open_folder(folder);
                             done->deleteLater();
                         });
#elif defined(Q_OS_WIN)
        return reveal_in_explorer(std::filesystem::path(absolute.toStdWString()));
#else
        QProcess::startDetached("open", {"-R", absolute});
#endif
        return {};
    });
}

Result WindowPlatform::open_url(const std::string& url) {
    return on_gui_thread([&]() -> Result {
        // StrictMode leaves a malformed address invalid instead of repairing it, and openUrl()
        // then returns false.
        if (!QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode)))
            return std::unexpected("No program on this computer opens " + url);
        return {};
    });
}

}  // namespace talvio
