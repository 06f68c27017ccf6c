#include "bridge/http_gate.hpp"

#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace talvio {

namespace {

// A browser's request head is a few hundred bytes; cookies that other programs on 127.0.0.1 set
// come along, so leave room.
constexpr qsizetype kMaxHead = 32 * 1024;
// The page sends no request bodies over HTTP, but for posted calls.
constexpr qint64 kMaxBody = 4 * 1024;
// A posted call carries one piece of a file the page sends, of 1 MiB.
constexpr qint64 kMaxCallBody = 2 * 1024 * 1024;
// Input Qt may hold unread while a posted call's body comes in.
constexpr qint64 kCallReadBuffer = 1024 * 1024;
// Connections that are not a page's WebSocket; a browser opens six at most to one address.
constexpr std::size_t kMaxConnections = 64;
// A request head must be complete this long after the connection opened or the last head.
constexpr int kIdleMs = 10'000;
// Input Qt may hold unread, and keeps while it waits for the rest of a request: one whole
// request within the bounds and some.
constexpr qint64 kReadBuffer = 2 * (kMaxHead + kMaxBody);
// How long, and how much of it, a refused client's further input is read and dropped, so that
// the connection is not reset under the answer.
constexpr int kLingerMs = 2'000;
constexpr qint64 kLingerBytes = 1024 * 1024;

struct Refusal {
    int status;
    const char* reason;
    QByteArray text;
};

Refusal bad_request(const char* text) {
    return {400, "Bad Request", text};
}

QByteArray answer(const Refusal& refusal) {
    QByteArray text = refusal.text + '\n';
    return "HTTP/1.1 " + QByteArray::number(refusal.status) + ' ' + refusal.reason +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           QByteArray::number(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
}

void close_quietly(QTcpSocket* socket) {
    QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    socket->disconnectFromHost();
}

// Answers and says that nothing more comes, then reads and drops what the client still sends for
// a while: closing with input unread would reset the connection and could lose the answer.
void end_with(QTcpSocket* socket, const QByteArray& bytes) {
    QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    socket->write(bytes);
    auto end_sending = [socket] {
        if (socket->bytesToWrite() > 0) return;
#if defined(_WIN32)
        ::shutdown(static_cast<SOCKET>(socket->socketDescriptor()), SD_SEND);
#else
        ::shutdown(static_cast<int>(socket->socketDescriptor()), SHUT_WR);
#endif
    };
    QObject::connect(socket, &QAbstractSocket::bytesWritten, socket, end_sending);
    auto dropped = std::make_shared<qint64>(0);
    auto drop = [socket, dropped] {
        *dropped += socket->skip(socket->bytesAvailable());
        if (*dropped > kLingerBytes) socket->abort();
    };
    QObject::connect(socket, &QIODevice::readyRead, socket, drop);
    QTimer::singleShot(kLingerMs, socket, [socket] { socket->abort(); });
    socket->flush();
    end_sending();
    drop();
}

void refuse(QTcpSocket* socket, const Refusal& refusal) {
    end_with(socket, answer(refusal));
}

QByteArray reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 503:
            return "Service Unavailable";
        default:
            return "Error";
    }
}

QByteArray answer(const CallAnswer& call) {
    QByteArray head =
        "HTTP/1.1 " + QByteArray::number(call.status) + ' ' + reason(call.status) +
        "\r\nContent-Type: " + (call.json ? "application/json" : "text/plain; charset=utf-8") +
        "\r\nContent-Length: " + QByteArray::number(call.body.size()) +
        "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
    if (!call.allow_origin.isEmpty())
        head += "Access-Control-Allow-Origin: " + call.allow_origin + "\r\n";
    return head + "Vary: Origin\r\nConnection: close\r\n\r\n" + call.body;
}

struct Head {
    qint64 body = 0;
    bool upgrade = false;
    // For a posted call: the command it names; the secret and origin go to the handler.
    std::optional<QByteArray> call;
    QByteArray secret;
    QByteArray origin;
};

// The request line's target when it is a posted call's address, or a refusal for any other
// method there; nothing for other addresses.
std::expected<std::optional<QUrl>, Refusal> call_target(const QByteArray& request_line) {
    QList<QByteArray> parts = request_line.trimmed().split(' ');
    if (parts.size() != 3) return std::unexpected(bad_request("The request line is malformed."));
    QUrl url = QUrl::fromEncoded(parts[1], QUrl::StrictMode);
    QString path = url.path();
    if (!url.isValid() || !url.isRelative() || !(path == "/call" || path.startsWith("/call/")))
        return std::nullopt;
    if (parts[0] != "POST")
        return std::unexpected(Refusal{405, "Method Not Allowed", "Calls are made with POST."});
    return url;
}

// Checks a complete request head: the request line and header lines up to the empty line.
std::expected<Head, Refusal> check_head(const QByteArray& bytes, const QByteArray& own_host) {
    QList<QByteArray> lines = bytes.split('\n');
    if (lines.first().startsWith("CONNECT "))
        return std::unexpected(Refusal{405, "Method Not Allowed", "Method not allowed."});
    Head head;
    auto target = call_target(lines.first());
    if (!target) return std::unexpected(target.error());
    if (*target) {
        head.call = (*target)->path().mid(int(sizeof("/call/")) - 1).toUtf8();
        head.secret = QUrlQuery(**target).queryItemValue("secret").toUtf8();
    }
    std::optional<QByteArray> origin;
    std::optional<QByteArray> host;
    std::optional<QByteArray> length;
    bool transfer_encoding = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        if (line.endsWith('\r')) line.chop(1);
        if (line.isEmpty()) break;
        if (line.startsWith(' ') || line.startsWith('\t'))
            return std::unexpected(bad_request("Folded header lines are not accepted."));
        qsizetype colon = line.indexOf(':');
        QByteArray name = line.left(colon).toLower();
        if (colon <= 0 || name.contains(' ') || name.contains('\t'))
            return std::unexpected(bad_request("A header line has no name."));
        QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "host") {
            if (host) return std::unexpected(bad_request("The request names more than one host."));
            host = value;
        } else if (name == "content-length") {
            if (length)
                return std::unexpected(bad_request("The request has more than one length."));
            length = value;
        } else if (name == "transfer-encoding") {
            transfer_encoding = true;
        } else if (name == "origin") {
            if (origin)
                return std::unexpected(bad_request("The request names more than one origin."));
            origin = value;
        } else if (name == "upgrade") {
            head.upgrade = true;
        }
    }
    if (!host) return std::unexpected(bad_request("The request names no host."));
    // A page of another site whose name now leads to this computer would send its own name.
    if (*host != own_host)
        return std::unexpected(
            Refusal{421, "Misdirected Request", "Only " + own_host + " is served here."});
    if (transfer_encoding)
        return std::unexpected(
            Refusal{411, "Length Required", "Requests with a body are not accepted."});
    if (head.call && !length)
        return std::unexpected(Refusal{411, "Length Required", "A call needs a length."});
    if (head.call && head.upgrade)
        return std::unexpected(bad_request("A call is not a WebSocket."));
    head.origin = origin.value_or(QByteArray());
    if (length) {
        bool digits = !length->isEmpty() && length->size() <= 18 &&
                      std::all_of(length->begin(), length->end(),
                                  [](char c) { return c >= '0' && c <= '9'; });
        if (!digits) return std::unexpected(bad_request("The request's length is not a number."));
        head.body = length->toLongLong();
        if (head.call && head.body > kMaxCallBody)
            return std::unexpected(
                Refusal{413, "Content Too Large", "A call's body may be 2 MiB at most."});
        if (!head.call && head.body > kMaxBody)
            return std::unexpected(
                Refusal{413, "Content Too Large", "Requests with a body are not accepted."});
    }
    return head;
}

}  // namespace

// Follows one connection's input ahead of Qt's own reader (connected first, so it runs first on
// each arrival) and cuts Qt off before it reads a request the gate refuses.
class HttpGate::Watch : public QObject {
  public:
    Watch(QTcpSocket* socket, QByteArray host, std::shared_ptr<std::size_t> watched,
          std::weak_ptr<CallHandler> calls)
        : QObject(socket),
          socket_(socket),
          host_(std::move(host)),
          watched_(std::move(watched)),
          calls_(std::move(calls)) {
        ++*watched_;
        reading_ = connect(socket, &QIODevice::readyRead, this, [this] { read(); });
        idle_.setSingleShot(true);
        connect(&idle_, &QTimer::timeout, this, [this] { on_idle(); });
        idle_.start(kIdleMs);
    }
    ~Watch() override {
        std::lock_guard guard(here_->mutex);
        here_->watch = nullptr;
        leave();
    }

  private:
    void read() {
        // Qt reads all input on each arrival, so what is unread here came in since the last one.
        QByteArray fresh = socket_->peek(socket_->bytesAvailable());
        for (qsizetype at = 0; at < fresh.size();) {
            if (body_left_ > 0) {
                qint64 skipped = std::min<qint64>(body_left_, fresh.size() - at);
                body_left_ -= skipped;
                at += skipped;
                continue;
            }
            qsizetype newline = fresh.indexOf('\n', at);
            qsizetype end = newline < 0 ? fresh.size() : newline + 1;
            head_.append(fresh.constData() + at, end - at);
            at = end;
            if (head_.size() > kMaxHead)
                return stop(Refusal{431, "Request Header Fields Too Large",
                                    "The request's header is too long."});
            if (newline < 0) return;
            // Empty lines between requests are allowed.
            if (head_ == "\r\n" || head_ == "\n") {
                head_.clear();
                continue;
            }
            if (!head_.endsWith("\n\n") && !head_.endsWith("\n\r\n")) continue;
            auto head = check_head(head_, host_);
            QByteArray head_bytes = std::exchange(head_, {});
            if (!head) return stop(head.error());
            if (head->upgrade) return hand_over();
            if (head->call) return take_call(*head, head_bytes);
            body_left_ = head->body;
            idle_.start(kIdleMs);
        }
    }

    // Refuses the request, before Qt's reader runs for this input.
    void stop(const Refusal& refusal) {
        idle_.stop();
        QObject::disconnect(socket_, &QIODevice::readyRead, nullptr, nullptr);
        if (socket_->isTransactionStarted()) socket_->commitTransaction();
        refuse(socket_, refusal);
    }

    // Takes the connection from Qt's reader and reads the call's body into one buffer.
    void take_call(const Head& head, const QByteArray& head_bytes) {
        QObject::disconnect(socket_, &QIODevice::readyRead, nullptr, nullptr);
        // What Qt's reader took of a head that came in parts is given back this way.
        if (socket_->isTransactionStarted()) socket_->rollbackTransaction();
        // Anything before the head would be a request that Qt has not answered yet.
        if (socket_->peek(head_bytes.size()) != head_bytes)
            return refuse(socket_, bad_request("Requests sent ahead of answers are not accepted."));
        socket_->skip(head_bytes.size());
        socket_->setReadBufferSize(kCallReadBuffer);
        call_ = PostedCall{*head.call, head.secret, head.origin, {}};
        call_.body.resize(head.body);
        filled_ = 0;
        connect(socket_, &QIODevice::readyRead, this, [this] { read_body(); });
        read_body();
    }

    void read_body() {
        qint64 got = socket_->read(call_.body.data() + filled_, call_.body.size() - filled_);
        if (got < 0) return socket_->abort();
        filled_ += got;
        idle_.start(kIdleMs);
        if (filled_ < call_.body.size()) return;
        // The answer may take long (a slow phone); the connection is not idle meanwhile.
        idle_.stop();
        QObject::disconnect(socket_, &QIODevice::readyRead, this, nullptr);
        auto handler = calls_.lock();
        if (!handler)
            return refuse(socket_, Refusal{503, "Service Unavailable", "Talvio is closing."});
        (*handler)(std::exchange(call_, {}), [here = here_](CallAnswer answer) {
            std::lock_guard guard(here->mutex);
            if (!here->watch) return;
            QMetaObject::invokeMethod(
                here->watch,
                [watch = here->watch, answer = std::move(answer)] {
                    end_with(watch->socket_, talvio::answer(answer));
                },
                Qt::QueuedConnection);
        });
    }

    // After an upgrade request Qt either makes the connection a WebSocket, cutting this watch
    // off, or answers it; either way nothing more is read here, so the connection ends unless
    // it became a WebSocket.
    void hand_over() {
        idle_.stop();
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (reading_) {
                    QObject::disconnect(socket_, &QIODevice::readyRead, nullptr, nullptr);
                    close_quietly(socket_);
                    return;
                }
                leave();
            },
            Qt::QueuedConnection);
    }

    void on_idle() {
        QObject::disconnect(socket_, &QIODevice::readyRead, nullptr, nullptr);
        if (head_.isEmpty() && body_left_ == 0 && call_.command.isNull()) {
            close_quietly(socket_);
            return;
        }
        if (socket_->isTransactionStarted()) socket_->commitTransaction();
        refuse(socket_, Refusal{408, "Request Timeout", "The request took too long."});
    }

    void leave() {
        if (!counted_) return;
        counted_ = false;
        --*watched_;
    }

    // Lets an answer made on another thread find this watch while it is there.
    struct Here {
        explicit Here(Watch* watch) : watch(watch) {}
        std::mutex mutex;
        Watch* watch;
    };

    QTcpSocket* socket_;
    QByteArray host_;
    std::shared_ptr<std::size_t> watched_;
    std::weak_ptr<CallHandler> calls_;
    std::shared_ptr<Here> here_ = std::make_shared<Here>(this);
    PostedCall call_;
    qint64 filled_ = 0;
    bool counted_ = true;
    QMetaObject::Connection reading_;
    QTimer idle_;
    QByteArray head_;
    qint64 body_left_ = 0;
};

void HttpGate::incomingConnection(qintptr descriptor) {
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    socket->setReadBufferSize(kReadBuffer);
    if (*watched_ >= kMaxConnections) {
        // Answered like any refusal, unless so many come that only closing them keeps up.
        if (*turned_away_ >= kMaxConnections) {
            socket->abort();
            socket->deleteLater();
            return;
        }
        ++*turned_away_;
        connect(socket, &QObject::destroyed, [turned_away = turned_away_] { --*turned_away; });
        refuse(socket, {503, "Service Unavailable", "Too many connections."});
        return;
    }
    new Watch(socket, "127.0.0.1:" + QByteArray::number(serverPort()), watched_, calls_);
    addPendingConnection(socket);
}

}  // namespace talvio
