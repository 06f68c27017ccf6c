#pragma once

#include <QMainWindow>
#include <QUrl>
#include <QWebEnginePage>

class QWebEngineProfile;
class QWebEngineView;

namespace talvio {

// The page's web view lets it reach only our own origins; links meant for a new window go to the
// system's default handler.
class AppPage : public QWebEnginePage {
  public:
    AppPage(QWebEngineProfile* profile, QObject* parent);

  protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) override;
};

// A window of Talvio: the page filling it, the system frame's own buttons. The main window shows
// the home pages; a mirror window the picture of one phone.
class MainWindow : public QMainWindow {
  public:
    MainWindow(QWebEngineProfile* profile, const QUrl& page, const QString& title,
               QSize size = {1040, 760}, QSize minimum = {820, 560});

  private:
    QWebEngineView* view_;
};

}  // namespace talvio
