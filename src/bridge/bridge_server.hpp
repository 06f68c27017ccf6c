#pragma once

#include <QAbstractHttpServer>
#include <QThreadPool>
#include <QWebSocket>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bridge/access.hpp"
#include "bridge/http_gate.hpp"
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
    // The events' way in for threads that may outlive the bridge: what comes after it is gone
    // is dropped.
    std::shared_ptr<EventSink> events() const;

    // Stops listening and closes every page's connection, so no new command comes in.
    void close();

    // Waits up to `ms` for running worker commands; false if some are still busy.
    bool wait_for_workers(int ms);

  protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

  private:
    // Whether a page is still there (read by channel senders on other threads), and what runs
    // when it goes.
    struct PageLife {
        std::atomic<bool> open{true};
        std::mutex mutex;
        std::vector<std::function<void()>> on_close;
    };
    struct Connection {
        std::unique_ptr<QWebSocket> socket;
        std::shared_ptr<PageLife> life;
        std::string window;  // the window the page says it is in, from its WebSocket address
    };
    class SocketChannel;
    class Outbox;

    bool admits(const QUrl& url, const QString& origin) const;
    void accept_websockets();
    // The page has gone: its channels close and what waits for that runs on a worker.
    void page_gone(PageLife& life);
    void on_text(std::uint64_t connection, const QString& text);
    void on_binary(std::uint64_t connection, const QByteArray& frame);
    void dispatch(std::uint64_t connection, std::uint64_t id, const std::string& cmd,
                  const Json& args, std::optional<Bytes> body, Duplicates duplicates = {});
    // On the event loop: sends the frame if the page is still there.
    // A call with a raw body that came as an HTTP POST: checked as a page's WebSocket is.
    void on_posted(PostedCall call, std::function<void(CallAnswer)> reply);
    void send_text(std::uint64_t connection, const QString& text);
    void send_binary(std::uint64_t connection, const QByteArray& frame);
    void send_event(const QString& text);
    void serve_file(const QHttpServerRequest& request, QTcpSocket* socket);

    const CommandRegistry& registry_;
    std::set<std::string> allowed_;
    BridgeAccess access_;
    std::vector<std::string> extra_origins_;
    quint16 port_ = 0;
    std::map<std::uint64_t, Connection> connections_;
    std::uint64_t next_connection_ = 1;
    QThreadPool workers_;
    // Every other thread reaches the event loop through it.
    std::shared_ptr<Outbox> outbox_;
};

}  // namespace talvio
