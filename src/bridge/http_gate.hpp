#pragma once

#include <QByteArray>
#include <QTcpServer>

#include <cstddef>
#include <functional>
#include <memory>

namespace talvio {

// A call that came as `POST /call/<command>?secret=<hex>` with a raw body.
struct PostedCall {
    QByteArray command;
    QByteArray secret;
    QByteArray origin;  // empty when the request had none
    QByteArray body;
};

// What goes back for a posted call: JSON for a call that ran, plain text for a refusal.
struct CallAnswer {
    int status = 200;
    QByteArray body;
    bool json = true;
    // Set to the caller's origin once it is admitted, so that its page may read the answer.
    QByteArray allow_origin;
};

// Called on the gate's thread; `reply` may be called once, from any thread.
using CallHandler = std::function<void(PostedCall, std::function<void(CallAnswer)> reply)>;

// Accepts the bridge's connections for Qt's HTTP server, which reads a whole request, body and
// all, into memory before anything may look at it. The gate reads each request head first, as it
// arrives, and closes the connection with a plain 4xx answer before Qt sees a head that is too
// long, a body (the page sends none, but for posted calls), or a Host other than
// 127.0.0.1:<port> (a page of another site whose name was pointed at this computer). It also
// bounds the connections that have not become a page's WebSocket and how much unread input each
// may hold, and closes idle ones. A posted call never reaches Qt: the gate reads its body itself
// (Qt's WebSocket reader is slow for large binary messages) and hands it to the call handler.
class HttpGate : public QTcpServer {
  public:
    using QTcpServer::QTcpServer;

    void on_call(CallHandler handler) {
        calls_ = std::make_shared<CallHandler>(std::move(handler));
    }

  protected:
    void incomingConnection(qintptr descriptor) override;

  private:
    class Watch;
    // Connections being watched, and connections turned away for being too many that are still
    // being answered; shared with the sockets, which may outlive the gate.
    std::shared_ptr<std::size_t> watched_ = std::make_shared<std::size_t>(0);
    std::shared_ptr<std::size_t> turned_away_ = std::make_shared<std::size_t>(0);
    // Watched weakly by the connections, which may outlive the gate.
    std::shared_ptr<CallHandler> calls_;
};

}  // namespace talvio
