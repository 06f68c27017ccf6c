#include "bridge/http_gate.hpp"

#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <expected>
#include <memory>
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
// The page sends no request bodies over HTTP.
constexpr qint64 kMaxBody = 4 * 1024;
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
void refuse(QTcpSocket* socket, const Refusal& refusal) {
    QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    socket->write(answer(refusal));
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

struct Head {
    qint64 body = 0;
    bool upgrade = false;
};

// Checks a complete request head: the request line and header lines up to the empty line.
std::expected<Head, Refusal> check_head(const QByteArray& bytes, const QByteArray& own_host) {
    QList<QByteArray> lines = bytes.split('\n');
    if (lines.first().startsWith("CONNECT "))
        return std::unexpected(Refusal{405, "Method Not Allowed", "Method not allowed."});
    Head head;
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
    if (length) {
        bool digits = !length->isEmpty() && length->size() <= 18 &&
                      std::all_of(length->begin(), length->end(),
                                  [](char c) { return c >= '0' && c <= '9'; });
        if (!digits) return std::unexpected(bad_request("The request's length is not a number."));
        head.body = length->toLongLong();
        if (head.body > kMaxBody)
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
    Watch(QTcpSocket* socket, QByteArray host, std::shared_ptr<std::size_t> watched)
        : QObject(socket), socket_(socket), host_(std::move(host)), watched_(std::move(watched)) {
        ++*watched_;
        reading_ = connect(socket, &QIODevice::readyRead, this, [this] { read(); });
        idle_.setSingleShot(true);
        connect(&idle_, &QTimer::timeout, this, [this] { on_idle(); });
        idle_.start(kIdleMs);
    }
    ~Watch() override { leave(); }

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
            head_.clear();
            if (!head) return stop(head.error());
            if (head->upgrade) return hand_over();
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
        if (head_.isEmpty() && body_left_ == 0) {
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

    QTcpSocket* socket_;
    QByteArray host_;
    std::shared_ptr<std::size_t> watched_;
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
    new Watch(socket, "127.0.0.1:" + QByteArray::number(serverPort()), watched_);
    addPendingConnection(socket);
}

}  // namespace talvio
