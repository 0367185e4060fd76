#pragma once

// The service's transcription socket on a FakeService: "/transcription" accepts an
// opening request carrying "Authorization: Bearer <expected token>" and refuses any
// other with 401; it records every frame the client sends and answers with frames the
// test scripts or sends itself.

#include "fakes/FakeService.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QWebSocket>
#include <QWebSocketProtocol>

namespace talvenor::test {

class FakeTranscriptionServer : public QObject {
    Q_OBJECT
public:
    struct Frame {
        bool binary = false;
        QByteArray data;
        QJsonObject json() const; // a text frame's JSON object (empty when it is none)
    };
    struct Connection {
        FakeRequest upgrade;
        QPointer<QWebSocket> socket;
        QList<Frame> frames; // in arrival order
        bool closed = false;
        int closeCode = -1; // the closing handshake's code, once closed
    };

    FakeTranscriptionServer(FakeService& service, QString expectedToken, QObject* parent = nullptr);

    // Leaves opening requests unanswered (the client's connect then times out).
    void setUpgradesUnanswered(bool unanswered) { unanswered_ = unanswered; }
    // Text frames sent back, in order, after every {"type":"end"} the client sends.
    void setRepliesToEnd(QList<QByteArray> frames) { repliesToEnd_ = std::move(frames); }

    int connectionCount() const { return int(connections_.size()); }
    const Connection& connection(int index) const { return connections_.at(index); }
    int refusedCount() const { return refused_; }

    void sendText(int index, const QByteArray& text);
    void sendBinary(int index, const QByteArray& bytes);
    void close(int index, QWebSocketProtocol::CloseCode code, const QString& reason = {});
    // Drops the connection without a closing handshake (a broken network).
    void abort(int index);

signals:
    void frameReceived(int index);

private:
    void accept(const FakeRequest& upgrade, QWebSocket* socket);

    QString expectedToken_;
    bool unanswered_ = false;
    QList<QByteArray> repliesToEnd_;
    QList<Connection> connections_;
    int refused_ = 0;
};

} // namespace talvenor::test
