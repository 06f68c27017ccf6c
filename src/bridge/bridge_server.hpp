#pragma once

#include <QAbstractHttpServer>
#include <QThreadPool>
#include <QWebSocket>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "bridge/access.hpp"
#include "lib/command_registry.hpp"
#include "lib/events.hpp"

namespace talvio {

// The loopback endpoint between page and back end: serves the embedded page and carries calls,
// results, events and channel messages over one WebSocket per page.
class BridgeServer : public QAbstractHttpServer, public EventSink {
    Q_OBJECT

  public:
    explicit BridgeServer(const CommandRegistry& registry, QObject* parent = nullptr);
    ~BridgeServer() override;

    // Names the commands the page may call; the registry may hold more.
    void allow(std::set<std::string> allowed) { allowed_ = std::move(allowed); }
    // Listens on 127.0.0.1 on a port the system picks. False when that fails.
    bool start();
    // The origins whose pages may connect besides the bridge's own http origin.
    void add_origin(const std::string& origin) { extra_origins_.push_back(origin); }

    quint16 port() const { return port_; }
    const std::string& secret() const { return access_.secret(); }
    // http://127.0.0.1:<port>/#secret=<hex>
    std::string page_url() const;

    void emit(std::string_view event, const Json& payload) override;

    // Stops listening and closes every page's connection, so no new command comes in.
    void close();

    // Waits up to `ms` for running worker commands; false if some are still busy.
    bool wait_for_workers(int ms);

  protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

  private:
    struct Connection {
        std::unique_ptr<QWebSocket> socket;
        // Read by channel senders on other threads; cleared when the page goes.
        std::shared_ptr<std::atomic<bool>> open;
    };
    class SocketChannel;

    bool admits(const QUrl& url, const QString& origin) const;
    void accept_websockets();
    void on_text(std::uint64_t connection, const QString& text);
    void on_binary(std::uint64_t connection, const QByteArray& frame);
    void dispatch(std::uint64_t connection, std::uint64_t id, const std::string& cmd,
                  const Json& args, std::optional<Bytes> body, Duplicates duplicates = {});
    // Thread-safe: hands the frame to the event loop, which sends it if the page is still there.
    void post_text(std::uint64_t connection, std::string text);
    void post_binary(std::uint64_t connection, QByteArray frame);
    void serve_file(const QHttpServerRequest& request, QTcpSocket* socket);

    const CommandRegistry& registry_;
    std::set<std::string> allowed_;
    BridgeAccess access_;
    std::vector<std::string> extra_origins_;
    quint16 port_ = 0;
    std::map<std::uint64_t, Connection> connections_;
    std::uint64_t next_connection_ = 1;
    QThreadPool workers_;
};

}  // namespace talvio
