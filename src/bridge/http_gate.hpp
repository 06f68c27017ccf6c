#pragma once

#include <QTcpServer>

#include <cstddef>
#include <memory>

namespace talvio {

// Accepts the bridge's connections for Qt's HTTP server, which reads a whole request, body and
// all, into memory before anything may look at it. The gate reads each request head first, as it
// arrives, and closes the connection with a plain 4xx answer before Qt sees a head that is too
// long, a body (the page sends none), or a Host other than 127.0.0.1:<port> (a page of another
// site whose name was pointed at this computer). It also bounds the connections that have not
// become a page's WebSocket and how much unread input each may hold, and closes idle ones.
class HttpGate : public QTcpServer {
  public:
    using QTcpServer::QTcpServer;

  protected:
    void incomingConnection(qintptr descriptor) override;

  private:
    class Watch;
    // Connections being watched, and connections turned away for being too many that are still
    // being answered; shared with the sockets, which may outlive the gate.
    std::shared_ptr<std::size_t> watched_ = std::make_shared<std::size_t>(0);
    std::shared_ptr<std::size_t> turned_away_ = std::make_shared<std::size_t>(0);
};

}  // namespace talvio
