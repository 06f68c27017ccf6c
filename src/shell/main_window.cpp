#include "shell/main_window.hpp"

#include <QDesktopServices>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "lib/identity.hpp"
#include "shell/app_scheme.hpp"
#include "shell/link_policy.hpp"

namespace talvio {

AppPage::AppPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
    connect(this, &QWebEnginePage::newWindowRequested, this,
            [](QWebEngineNewWindowRequest& request) {
                QString url = request.requestedUrl().toString();
                if (request.isUserInitiated() && opens_externally(url.toStdString()))
                    QDesktopServices::openUrl(request.requestedUrl());
            });
}

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool main_frame) {
    // Leaving our page would strand the user in a window without a way back.
    if (!main_frame) return url.scheme() == kAppScheme;
    return url.scheme() == kAppScheme && url.host() == kAppHost;
}

MainWindow::MainWindow(QWebEngineProfile* profile, const QUrl& page, const QString& title,
                       QSize size, QSize minimum) {
    setWindowTitle(title);
    resize(size);
    setMinimumSize(minimum);
    view_ = new QWebEngineView(this);
    view_->setPage(new AppPage(profile, view_));
    // The phone's picture plays in a muted <video>, started by code rather than by a click;
    // only our own page loads here.
    view_->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    view_->setContextMenuPolicy(Qt::NoContextMenu);
    setCentralWidget(view_);
    view_->load(page);
}

}  // namespace talvio
