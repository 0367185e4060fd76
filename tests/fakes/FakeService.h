#pragma once

// A stand-in for the service's web host, served on the loopback interface over TLS with
// a certificate from the test authority. One port carries plain HTTPS routes and WebSocket
// paths; tests register what they need (the transcription socket, the account backend,
// the model host) and read back what the client sent.

#include "fakes/TestAuthority.h"

#include <QByteArray>
#include <QHash>
#include <QJsonDocument>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSslServer>
#include <QString>
#include <QUrl>
#include <QUrlQuery>
#include <QWebSocketServer>

#include <functional>
#include <memory>

class QSslSocket;
class QWebSocket;

namespace talvenor::test {

// One HTTP request (also the opening request of a WebSocket) as the fake received it.
struct FakeRequest {
    int connection = 0; // the TCP connection that carried it, numbered from 1 in accept order
    QByteArray method;
    QString path;       // decoded, without the query
    QUrlQuery query;
    QList<QPair<QByteArray, QByteArray>> headers; // in arrival order, names as sent
    QByteArray body;

    // The first header of that name (case-insensitive), or an empty array.
    QByteArray header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const;
    QJsonDocument json() const { return QJsonDocument::fromJson(body); }
};

struct FakeResponse {
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    bool noAnswer = false; // keep the connection open and never answer (client time-outs)
    bool closeAfterWriting = false; // drop the connection once the answer is written (cut-off bodies)
    // Sends only this many bytes of the body (the head still announces the whole length), then
    // holds the connection open, or drops it with closeAfterWriting: a stalled or cut-off transfer.
    qint64 stallAfter = -1;
    // The body is read from this file as the client takes it, so files too large to hold in
    // memory can be served; `body` is then ignored.
    QString bodyFile;

    static FakeResponse json(const QJsonDocument& document, int status = 200);
    static FakeResponse text(const QByteArray& body, int status = 200,
                             const QByteArray& contentType = "text/plain; charset=utf-8");
    static FakeResponse withStatus(int status);
    static FakeResponse never();
    // Answered only when the test calls FakeService::releaseHeld(): an answer in flight.
    static FakeResponse heldBack(FakeResponse response);
    bool held = false;
};

// What the fake does with the opening request of a WebSocket.
struct UpgradeAnswer {
    enum class Kind { Accept, Refuse, NoAnswer };
    Kind kind = Kind::Accept;
    FakeResponse refusal; // sent when refused

    static UpgradeAnswer accept() { return {}; }
    static UpgradeAnswer refuse(FakeResponse response) { return {Kind::Refuse, std::move(response)}; }
    static UpgradeAnswer noAnswer() { return {Kind::NoAnswer, {}}; }
};

class FakeService : public QObject {
    Q_OBJECT
public:
    using HttpHandler = std::function<FakeResponse(const FakeRequest&)>;
    using UpgradeCheck = std::function<UpgradeAnswer(const FakeRequest&)>;
    // Gets the opening request and the accepted server-side socket (owned by the fake).
    using SocketHandler = std::function<void(const FakeRequest& upgrade, QWebSocket* socket)>;

    // Listens on 127.0.0.1 on a free port with a server certificate of `authority`.
    explicit FakeService(const TestAuthority& authority = TestAuthority::shared(), QObject* parent = nullptr);
    ~FakeService() override;

    // "https://127.0.0.1:<port>" (no path).
    QUrl baseUrl() const;
    quint16 port() const;
    // The authority a client must trust to reach this fake.
    QList<QSslCertificate> caCertificates() const;

    // Answers `method` ("*" for any) on `path`; a path ending in "*" matches every path
    // with that prefix. A later registration of the same method and path replaces the earlier.
    void route(const QByteArray& method, const QString& path, HttpHandler handler);
    // Accepts WebSocket connections on `path`; `check` may refuse an opening request by its
    // headers or leave it unanswered (default: accept).
    void webSocket(const QString& path, SocketHandler handler, UpgradeCheck check = {});

    // Sends the answers held back so far, in arrival order; returns how many.
    int releaseHeld();
    int heldCount() const { return int(held_.size()); }

    // Every request received so far (HTTP and WebSocket openings), in arrival order.
    QList<FakeRequest> requests() const { return requests_; }
    QList<FakeRequest> requests(const QString& path) const;
    // TCP connections that began a TLS handshake, and those whose handshake completed.
    int connectionCount() const { return connections_; }
    int encryptedConnectionCount() const { return encrypted_; }
    // Application bytes received after decryption, over all connections.
    qint64 bytesReceived() const { return bytesReceived_; }

signals:
    void requestReceived(const talvenor::test::FakeRequest& request);

private:
    struct Route {
        QByteArray method;
        QString path;
        HttpHandler handler;
    };
    struct SocketRoute {
        SocketHandler handler;
        UpgradeCheck check;
    };
    struct Connection {
        int id = 0;
        QPointer<QSslSocket> socket;
        QByteArray carry;
    };
    struct PendingUpgrade {
        FakeRequest request;
        SocketHandler handler;
    };

    void acceptPending();
    void readFrom(const std::shared_ptr<Connection>& connection);
    void answer(QSslSocket* socket, const FakeRequest& request);
    void write(QSslSocket* socket, const FakeResponse& response, bool close);
    void stream(QSslSocket* socket, const QString& file, qint64 length, bool close);
    void takeWebSocket();
    const Route* findRoute(const QByteArray& method, const QString& path) const;

    QSslServer server_;
    QWebSocketServer webSockets_;
    QList<QSslCertificate> ca_;
    QList<Route> routes_;
    QHash<QString, SocketRoute> socketRoutes_;
    QHash<quint16, PendingUpgrade> pendingUpgrades_; // by the client's port
    QList<FakeRequest> requests_;
    struct Held {
        QPointer<QSslSocket> socket;
        FakeResponse response;
        bool close = false;
    };
    QList<Held> held_;
    QList<QPointer<QWebSocket>> sockets_;
    int connections_ = 0;
    int encrypted_ = 0;
    qint64 bytesReceived_ = 0;
};

// Points the client at a fake for the lifetime of the object: the service host variable
// names the fake and the client trusts its authority. Afterwards the variable is restored
// and every added authority forgotten.
class ServiceHostOverride {
public:
    explicit ServiceHostOverride(const FakeService& service);
    ~ServiceHostOverride();
    ServiceHostOverride(const ServiceHostOverride&) = delete;
    ServiceHostOverride& operator=(const ServiceHostOverride&) = delete;

private:
    QByteArray previous_;
    bool hadPrevious_;
};

} // namespace talvenor::test
