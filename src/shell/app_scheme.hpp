#pragma once

#include <QWebEngineUrlSchemeHandler>

namespace talvio {

// The window loads the page from talvio://app/ rather than from the bridge's http address: its
// port changes with every start, and the page's local storage (the user's settings) belongs to
// the origin, so only a fixed origin keeps the settings.
inline constexpr const char* kAppScheme = "talvio";
inline constexpr const char* kAppHost = "app";
inline constexpr const char* kAppOrigin = "talvio://app";

// Must run before the application object is created.
void register_app_scheme();

// Serves the embedded page files under talvio://app/, the page with its policy admitting the
// bridge on 127.0.0.1:<bridge_port>.
class AppSchemeHandler : public QWebEngineUrlSchemeHandler {
  public:
    AppSchemeHandler(quint16 bridge_port, QObject* parent)
        : QWebEngineUrlSchemeHandler(parent), bridge_port_(bridge_port) {}
    void requestStarted(QWebEngineUrlRequestJob* job) override;

  private:
    quint16 bridge_port_;
};

}  // namespace talvio
