#include "bridge/bridge_server.hpp"

#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

#include <fmt/format.h>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "bridge/http_gate.hpp"
#include "bridge/ui_files.hpp"
#include "bridge/wire.hpp"

namespace talvio {

namespace {

// Worker commands block on adb, sockets and files; a generous pool keeps one slow phone from
// holding up the others.
constexpr int kWorkerThreads = 64;

// The largest message a page sends is a screenshot or a copied picture as PNG.
constexpr quint64 kMaxMessage = 64 * 1024 * 1024;

// A window's name as the shell gives it ("main", "mirror-3"); anything else names no window.
std::string window_name(const QString& name) {
    if (name.isEmpty() || name.size() > 32) return {};
    for (QChar c : name)
        if (!(c.isLower() || c.isDigit() || c == '-') || c.unicode() > 0x7f) return {};
    return name.toStdString();
}

QByteArray to_bytes(const std::string& text) {
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

void respond_plain(QHttpServerResponder& responder, QHttpServerResponder::StatusCode status,
                   const QByteArray& text) {
    responder.writeStatusLine(status);
    responder.writeHeader("Content-Type", "text/plain; charset=utf-8");
    responder.writeHeader("Content-Length", QByteArray::number(text.size()));
    responder.writeHeader("Connection", "close");
    responder.writeBody(text);
}

// Whether the client takes Brotli: "br" in Accept-Encoding, in any case, unless its q is 0.
bool accepts_brotli(const QByteArray& header) {
    for (const QByteArray& item : header.split(',')) {
        QList<QByteArray> parts = item.split(';');
        if (parts.first().trimmed().toLower() != "br") continue;
        bool refused = false;
        for (qsizetype i = 1; i < parts.size(); ++i) {
            QByteArray parameter = parts[i].trimmed().toLower();
            if (parameter.startsWith("q=")) refused = parameter.mid(2).toDouble() <= 0;
        }
        return !refused;
    }
    return false;
}

// A posted call's answer: the WebSocket's, without an id, as the request's own connection
// carries it back.
QByteArray posted_answer(const CommandResult& result) {
    Json answer = Json::object();
    if (result)
        answer["ok"] = *result;
    else
        answer["err"] = result.error();
    return to_bytes(answer.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

// Hands frames and events from any thread to the event loop, while the bridge is there.
class BridgeServer::Outbox : public EventSink {
  public:
    explicit Outbox(BridgeServer* server) : server_(server) {}

    void detach() {
        std::lock_guard guard(mutex_);
        server_ = nullptr;
    }

    void post_text(std::uint64_t connection, std::string text) {
        post([connection, text = QString::fromStdString(text)](BridgeServer& server) {
            server.send_text(connection, text);
        });
    }
    void post_binary(std::uint64_t connection, QByteArray frame) {
        post([connection, frame = std::move(frame)](BridgeServer& server) {
            server.send_binary(connection, frame);
        });
    }
    void emit(std::string_view event, const Json& payload) override {
        post([text = QString::fromStdString(wire::encode_event(event, payload))](
                 BridgeServer& server) { server.send_event(text); });
    }

  private:
    template <typename F>
    void post(F work) {
        std::lock_guard guard(mutex_);
        if (!server_) return;
        // Qt drops what is still queued for an object when it is deleted.
        QMetaObject::invokeMethod(
            server_, [server = server_, work = std::move(work)] { work(*server); },
            Qt::QueuedConnection);
    }

    std::mutex mutex_;
    BridgeServer* server_;
};

class BridgeServer::SocketChannel : public Channel {
  public:
    SocketChannel(std::shared_ptr<Outbox> outbox, std::uint64_t connection, std::uint32_t id,
                  std::shared_ptr<PageLife> life)
        : outbox_(std::move(outbox)), connection_(connection), id_(id), life_(std::move(life)) {}

    std::expected<void, std::string> send(std::span<const std::uint8_t> message) override {
        if (!life_->open.load()) return std::unexpected("the window's video channel is closed");
        auto head = wire::channel_header(id_);
        QByteArray frame(static_cast<qsizetype>(head.size() + message.size()), Qt::Uninitialized);
        std::memcpy(frame.data(), head.data(), head.size());
        if (!message.empty())
            std::memcpy(frame.data() + head.size(), message.data(), message.size());
        outbox_->post_binary(connection_, std::move(frame));
        return {};
    }

    void when_closed(std::function<void()> gone) override {
        {
            std::lock_guard guard(life_->mutex);
            if (life_->open) {
                life_->on_close.push_back(std::move(gone));
                return;
            }
        }
        gone();
    }

  private:
    std::shared_ptr<Outbox> outbox_;
    std::uint64_t connection_;
    std::uint32_t id_;
    std::shared_ptr<PageLife> life_;
};

BridgeServer::BridgeServer(const CommandRegistry& registry, QObject* parent)
    : QAbstractHttpServer(parent),
      registry_(registry),
      access_(random_secret(32), {}),
      outbox_(std::make_shared<Outbox>(this)) {
    workers_.setMaxThreadCount(kWorkerThreads);
    connect(this, &QAbstractHttpServer::newWebSocketConnection, this,
            &BridgeServer::accept_websockets);
}

BridgeServer::~BridgeServer() {
    outbox_->detach();
    close();
}

std::shared_ptr<EventSink> BridgeServer::events() const {
    return outbox_;
}

void BridgeServer::close() {
    for (QTcpServer* server : servers()) server->close();
    // Closing a socket emits signals whose handlers would touch the map being emptied.
    auto connections = std::move(connections_);
    connections_.clear();
    for (auto& [id, connection] : connections) {
        page_gone(*connection.life);
        connection.socket->disconnect(this);
    }
}

void BridgeServer::page_gone(PageLife& life) {
    std::vector<std::function<void()>> waiting;
    {
        std::lock_guard guard(life.mutex);
        life.open = false;
        waiting.swap(life.on_close);
    }
    for (auto& gone : waiting) workers_.start(std::move(gone));
}

bool BridgeServer::start() {
    auto* gate = new HttpGate(this);
    gate->on_call([this](PostedCall call, std::function<void(CallAnswer)> reply) {
        on_posted(std::move(call), std::move(reply));
    });
    if (!gate->listen(QHostAddress::LocalHost, 0)) {
        delete gate;
        return false;
    }
    bind(gate);
    port_ = gate->serverPort();
    std::vector<std::string> origins{fmt::format("http://127.0.0.1:{}", port_)};
    origins.insert(origins.end(), extra_origins_.begin(), extra_origins_.end());
    access_ = BridgeAccess(access_.secret(), std::move(origins));
    return true;
}

std::string BridgeServer::page_url() const {
    return fmt::format("http://127.0.0.1:{}/#secret={}", port_, access_.secret());
}

bool BridgeServer::wait_for_workers(int ms) {
    return workers_.waitForDone(ms);
}

bool BridgeServer::admits(const QUrl& url, const QString& origin) const {
    std::string secret = QUrlQuery(url).queryItemValue("secret").toStdString();
    return access_.admits(secret, origin.toStdString());
}

bool BridgeServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
    if (request.url().path() == "/bridge") {
        if (admits(request.url(), QString::fromUtf8(request.value("origin")))) {
            // Answering nothing lets the server go on with the WebSocket upgrade. Video frames
            // must not wait for Nagle's algorithm.
            if (request.value("upgrade").compare("websocket", Qt::CaseInsensitive) == 0) {
                socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
                // The gate's bound on unread input is for requests; messages have their own.
                socket->setReadBufferSize(0);
                return true;
            }
            auto responder = makeResponder(request, socket);
            respond_plain(responder, QHttpServerResponder::StatusCode::BadRequest,
                          "Expected a WebSocket upgrade.\n");
            return true;
        }
        auto responder = makeResponder(request, socket);
        respond_plain(responder, QHttpServerResponder::StatusCode::Forbidden, "Forbidden.\n");
        socket->flush();
        return true;
    }
    serve_file(request, socket);
    return true;
}

void BridgeServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) {
    auto responder = makeResponder(request, socket);
    respond_plain(responder, QHttpServerResponder::StatusCode::NotFound, "Not found.\n");
}

void BridgeServer::serve_file(const QHttpServerRequest& request, QTcpSocket* socket) {
    auto responder = makeResponder(request, socket);
    bool head = request.method() == QHttpServerRequest::Method::Head;
    if (request.method() != QHttpServerRequest::Method::Get && !head) {
        respond_plain(responder, QHttpServerResponder::StatusCode::MethodNotAllowed,
                      "Method not allowed.\n");
        return;
    }
    const EmbeddedFile* file = find_ui_file(request.url().path().toStdString());
    if (!file) {
        respond_plain(responder, QHttpServerResponder::StatusCode::NotFound, "Not found.\n");
        return;
    }
    bool brotli = accepts_brotli(request.value("accept-encoding"));

    QByteArray body;
    if (brotli) {
        body = QByteArray::fromRawData(reinterpret_cast<const char*>(file->brotli),
                                       static_cast<qsizetype>(file->brotli_size));
    } else {
        auto plain = decompress(*file);
        if (!plain) {
            respond_plain(responder, QHttpServerResponder::StatusCode::InternalServerError,
                          to_bytes(plain.error()));
            return;
        }
        body = to_bytes(*plain);
    }
    bool page = std::string_view(file->path) == "/index.html";
    responder.writeStatusLine(QHttpServerResponder::StatusCode::Ok);
    responder.writeHeader("Content-Type", file->mime);
    responder.writeHeader("Content-Length", QByteArray::number(body.size()));
    if (brotli) responder.writeHeader("Content-Encoding", "br");
    responder.writeHeader("Vary", "Accept-Encoding");
    responder.writeHeader("X-Content-Type-Options", "nosniff");
    // Asset names carry a content hash; the page itself must be asked for again.
    responder.writeHeader("Cache-Control", page ? "no-cache" : "max-age=31536000, immutable");
    if (page) {
        responder.writeHeader("Content-Security-Policy",
                              to_bytes(page_policy(port_, PolicyIn::Header)));
    }
    // A HEAD answer still ends with an (empty) body, or the response is never complete.
    responder.writeBody(head ? QByteArray() : body);
}

void BridgeServer::accept_websockets() {
    while (hasPendingWebSocketConnections()) {
        std::unique_ptr<QWebSocket> socket = nextPendingWebSocketConnection();
        // Qt hands over refused upgrades too; they were answered 403 and are dropped here.
        if (!socket || !admits(socket->requestUrl(), socket->origin())) {
            if (socket) socket->abort();
            continue;
        }
        socket->setMaxAllowedIncomingFrameSize(kMaxMessage);
        socket->setMaxAllowedIncomingMessageSize(kMaxMessage);
        std::uint64_t id = next_connection_++;
        QWebSocket* raw = socket.get();
        connect(raw, &QWebSocket::textMessageReceived, this,
                [this, id](const QString& text) { on_text(id, text); });
        connect(raw, &QWebSocket::binaryMessageReceived, this,
                [this, id](const QByteArray& frame) { on_binary(id, frame); });
        connect(raw, &QWebSocket::disconnected, this, [this, id] {
            auto found = connections_.find(id);
            if (found == connections_.end()) return;
            page_gone(*found->second.life);
            found->second.socket.release()->deleteLater();
            connections_.erase(found);
        });
        std::string window = window_name(QUrlQuery(raw->requestUrl()).queryItemValue("window"));
        connections_.emplace(
            id, Connection{std::move(socket), std::make_shared<PageLife>(), std::move(window)});
    }
}

void BridgeServer::on_text(std::uint64_t connection, const QString& text) {
    QByteArray utf8 = text.toUtf8();
    auto call = wire::parse_text_call(std::string_view(utf8.constData(), utf8.size()));
    if (!call) {
        if (auto* bad = std::get_if<wire::BadCall>(&call.error()))
            outbox_->post_text(connection, wire::encode_err(bad->id, bad->error));
        else
            std::fprintf(stderr, "[bridge] dropped a message: %s\n",
                         std::get<wire::Malformed>(call.error()).why.c_str());
        return;
    }
    dispatch(connection, call->id, call->cmd, call->args, std::nullopt,
             std::move(call->duplicates));
}

void BridgeServer::on_binary(std::uint64_t connection, const QByteArray& frame) {
    auto call = wire::parse_binary_call(std::span(
        reinterpret_cast<const std::uint8_t*>(frame.constData()), std::size_t(frame.size())));
    if (!call) {
        std::fprintf(stderr, "[bridge] dropped a message: %s\n", call.error().why.c_str());
        return;
    }
    dispatch(connection, call->id, call->cmd, Json::object(), std::move(call->body));
}

void BridgeServer::dispatch(std::uint64_t connection, std::uint64_t id, const std::string& cmd,
                            const Json& args, std::optional<Bytes> body, Duplicates duplicates) {
    if (registry_.contains(cmd) && !allowed_.contains(cmd)) {
        outbox_->post_text(connection,
                           wire::encode_err(id, fmt::format("The page may not call \"{}\".", cmd)));
        return;
    }
    const Connection& caller = connections_.at(connection);
    auto life = caller.life;
    auto call = registry_.prepare(
        cmd, args, std::move(body),
        [&](std::uint32_t channel) {
            return std::make_shared<SocketChannel>(outbox_, connection, channel, life);
        },
        std::move(duplicates), caller.window);
    if (!call) {
        outbox_->post_text(connection, wire::encode_err(id, call.error()));
        return;
    }
    auto answer = [outbox = outbox_, connection, id](const CommandResult& result) {
        outbox->post_text(connection, result ? wire::encode_ok(id, *result)
                                             : wire::encode_err(id, result.error()));
    };
    if (call->runs_on() == RunsOn::Loop) {
        answer(call->run());
        return;
    }
    workers_.start([call = std::move(*call), answer] { answer(call.run()); });
}

void BridgeServer::on_posted(PostedCall posted, std::function<void(CallAnswer)> reply) {
    if (!access_.admits(posted.secret.toStdString(), posted.origin.toStdString())) {
        reply({403, "Forbidden.\n", false, {}});
        return;
    }
    std::string cmd = posted.command.toStdString();
    QByteArray origin = posted.origin;
    auto err = [&](const std::string& text) {
        reply({200, posted_answer(std::unexpected(text)), true, origin});
    };
    if (registry_.contains(cmd) && !allowed_.contains(cmd)) {
        err(fmt::format("The page may not call \"{}\".", cmd));
        return;
    }
    Bytes body(posted.body.begin(), posted.body.end());
    posted.body.clear();
    // A channel needs the page's WebSocket.
    auto call = registry_.prepare(cmd, Json::object(), std::move(body),
                                  [](std::uint32_t) { return std::shared_ptr<Channel>(); });
    if (!call) {
        err(call.error());
        return;
    }
    auto answer = [reply, origin](const CommandResult& result) {
        reply({200, posted_answer(result), true, origin});
    };
    if (call->runs_on() == RunsOn::Loop) {
        answer(call->run());
        return;
    }
    workers_.start([call = std::move(*call), answer] { answer(call.run()); });
}

void BridgeServer::send_text(std::uint64_t connection, const QString& text) {
    auto found = connections_.find(connection);
    if (found != connections_.end()) found->second.socket->sendTextMessage(text);
}

void BridgeServer::send_binary(std::uint64_t connection, const QByteArray& frame) {
    auto found = connections_.find(connection);
    if (found != connections_.end()) found->second.socket->sendBinaryMessage(frame);
}

void BridgeServer::send_event(const QString& text) {
    for (auto& [id, connection] : connections_) connection.socket->sendTextMessage(text);
}

void BridgeServer::emit(std::string_view event, const Json& payload) {
    outbox_->emit(event, payload);
}

}  // namespace talvio
