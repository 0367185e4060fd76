/*
 * Plays the server side of the transcription socket on top of a FakeService. The constructor
 * registers a check that judges opening requests and a handler that passes accepted sockets to
 * accept(), which records their frames and closing. Tests address a connection by its index in
 * accept order, to read what arrived or to send and close.
 */
#include "fakes/FakeTranscriptionServer.h"

#include <QJsonDocument>

namespace talvenor::test {

// Text that is not valid JSON, or whose top level is not an object, also gives an empty object.
QJsonObject FakeTranscriptionServer::Frame::json() const
{
    return binary ? QJsonObject() : QJsonDocument::fromJson(data).object();
}

// The callbacks given to the service hold this object, so it must exist for as long as the service
// can receive openings.
FakeTranscriptionServer::FakeTranscriptionServer(FakeService& service, QString expectedToken, QObject* parent)
    : QObject(parent), expectedToken_(std::move(expectedToken))
{
    service.webSocket(
        QStringLiteral("/transcription"),
        [this](const FakeRequest& upgrade, QWebSocket* socket) { accept(upgrade, socket); },
        [this](const FakeRequest& upgrade) {
            // Tested before the token, so an unanswered opening does not count as refused.
            if (unanswered_)
                return UpgradeAnswer::noAnswer();
            if (upgrade.header("Authorization") != "Bearer " + expectedToken_.toUtf8()) {
                ++refused_;
                return UpgradeAnswer::refuse(FakeResponse::json(QJsonDocument::fromJson(R"({"error":"Unauthorized"})"), 401));
            }
            return UpgradeAnswer::accept();
        });
}

void FakeTranscriptionServer::accept(const FakeRequest& upgrade, QWebSocket* socket)
{
    // The lambdas keep the index and not a reference, because appending can move the list's
    // elements. Entries are not removed, so an index stays valid.
    const int index = int(connections_.size());
    connections_.append(Connection{upgrade, socket, {}, false, -1});
    QObject::connect(socket, &QWebSocket::textMessageReceived, this, [this, index](const QString& text) {
        connections_[index].frames.append(Frame{false, text.toUtf8()});
        const bool isEnd = connections_[index].frames.last().json().value("type").toString() == QLatin1String("end");
        // Emitted before the scripted replies, so a directly connected slot can still change them.
        emit frameReceived(index);
        if (isEnd) {
            for (const QByteArray& reply : std::as_const(repliesToEnd_))
                sendText(index, reply);
        }
    });
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, this, [this, index](const QByteArray& bytes) {
        connections_[index].frames.append(Frame{true, bytes});
        emit frameReceived(index);
    });
    QObject::connect(socket, &QWebSocket::disconnected, this, [this, index, socket] {
        connections_[index].closed = true;
        connections_[index].closeCode = int(socket->closeCode());
    });
}

// The index must be below connectionCount(). Once the socket has been deleted, the call does
// nothing.
void FakeTranscriptionServer::sendText(int index, const QByteArray& text)
{
    if (QWebSocket* s = connections_.at(index).socket)
        s->sendTextMessage(QString::fromUtf8(text));
}

void FakeTranscriptionServer::sendBinary(int index, const QByteArray& bytes)
{
    if (QWebSocket* s = connections_.at(index).socket)
        s->sendBinaryMessage(bytes);
}

void FakeTranscriptionServer::close(int index, QWebSocketProtocol::CloseCode code, const QString& reason)
{
    if (QWebSocket* s = connections_.at(index).socket)
        s->close(code, reason);
}

void FakeTranscriptionServer::abort(int index)
{
    if (QWebSocket* s = connections_.at(index).socket)
        s->abort();
}

} // namespace talvenor::test
