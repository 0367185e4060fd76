/*
 * Runs an HTTPS and WebSocket server inside the test process, driven by Qt signals. acceptPending
 * takes encrypted sockets and readFrom cuts their bytes into requests, which are recorded and
 * announced before they are acted on. An ordinary request goes through answer and findRoute to a
 * handler, and write or stream sends the result. A WebSocket opening on a registered path is
 * instead put back into the socket and passed to the QWebSocketServer, and takeWebSocket then
 * joins the new socket with its stored request and handler.
 */
#include "fakes/FakeService.h"

#include "foundation/TlsTrust.h"

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QWebSocket>

#include <algorithm>
#include <memory>

namespace talvenor::test {

namespace {

// A status not listed still gets some text, so the status line keeps its three parts.
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// The largest request head or body the fake accepts; anything bigger is a broken client.
constexpr qsizetype maxRequestSize = 64 * 1024 * 1024;

} // namespace

// An absent header and one with an empty value give the same result here; hasHeader tells them
// apart.
QByteArray FakeRequest::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

bool FakeRequest::hasHeader(const QByteArray& name) const
{
    for (const auto& h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

FakeResponse FakeResponse::json(const QJsonDocument& document, int status)
{
    FakeResponse r;
    r.status = status;
    r.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    r.body = document.toJson(QJsonDocument::Compact);
    return r;
}

FakeResponse FakeResponse::text(const QByteArray& body, int status, const QByteArray& contentType)
{
    FakeResponse r;
    r.status = status;
    r.headers.append(qMakePair(QByteArray("Content-Type"), contentType));
    r.body = body;
    return r;
}

// The body stays empty, and write() then announces a length of 0, so the client knows that the
// answer is complete.
FakeResponse FakeResponse::withStatus(int status)
{
    FakeResponse r;
    r.status = status;
    return r;
}

FakeResponse FakeResponse::heldBack(FakeResponse response)
{
    response.held = true;
    return response;
}

FakeResponse FakeResponse::never()
{
    FakeResponse r;
    r.noAnswer = true;
    return r;
}

FakeService::FakeService(const TestAuthority& authority, QObject* parent)
    : QObject(parent),
      webSockets_(QStringLiteral("Talvenor fake service"), QWebSocketServer::NonSecureMode),
      ca_{authority.caCertificate()}
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(authority.serverCertificate());
    config.setPrivateKey(authority.serverKey());
    config.setPeerVerifyMode(QSslSocket::VerifyNone); // clients are not asked for certificates
    config.setProtocol(QSsl::TlsV1_2OrLater);
    // readFrom parses the text form of HTTP/1.1, so no other protocol may be negotiated.
    config.setAllowedNextProtocols({QSslConfiguration::NextProtocolHttp1_1});
    server_.setSslConfiguration(config);

    // Counted at the start of the handshake, so a client that rejects the certificate raises this
    // count but not encrypted_.
    QObject::connect(&server_, &QSslServer::startedEncryptionHandshake, this, [this] { ++connections_; });
    QObject::connect(&server_, &QTcpServer::pendingConnectionAvailable, this, &FakeService::acceptPending);
    QObject::connect(&webSockets_, &QWebSocketServer::newConnection, this, &FakeService::takeWebSocket);

    // Port 0 lets the system pick a free port, which port() then reports. A failure to listen ends
    // the process.
    if (!server_.listen(QHostAddress::LocalHost, 0))
        qFatal("the fake service cannot listen: %s", qPrintable(server_.errorString()));
}

FakeService::~FakeService()
{
    // A socket that was deleted earlier has become a null pointer in the list and is skipped.
    for (const auto& socket : std::as_const(sockets_)) {
        if (socket)
            socket->abort();
    }
    server_.close();
}

QUrl FakeService::baseUrl() const
{
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(port());
    return url;
}

quint16 FakeService::port() const
{
    return server_.serverPort();
}

QList<QSslCertificate> FakeService::caCertificates() const
{
    return ca_;
}

// Replacing a handler keeps the route's place in the list. The place matters because findRoute
// prefers the earlier of two equally good matches, for example "*" and "GET" on the same path.
void FakeService::route(const QByteArray& method, const QString& path, HttpHandler handler)
{
    for (Route& r : routes_) {
        if (r.method == method && r.path == path) {
            r.handler = std::move(handler);
            return;
        }
    }
    routes_.append(Route{method, path, std::move(handler)});
}

void FakeService::webSocket(const QString& path, SocketHandler handler, UpgradeCheck check)
{
    socketRoutes_.insert(path, SocketRoute{std::move(handler), std::move(check)});
}

QList<FakeRequest> FakeService::requests(const QString& path) const
{
    QList<FakeRequest> out;
    for (const FakeRequest& r : requests_) {
        if (r.path == path)
            out.append(r);
    }
    return out;
}

void FakeService::acceptPending()
{
    while (server_.hasPendingConnections()) {
        auto* socket = qobject_cast<QSslSocket*>(server_.nextPendingConnection());
        if (!socket)
            continue;
        ++encrypted_;
        socket->setParent(this);
        // The connected lambda shares ownership of this state, so unparsed bytes survive from one
        // readyRead to the next.
        auto connection = std::make_shared<Connection>();
        connection->id = encrypted_;
        connection->socket = socket;
        QObject::connect(socket, &QSslSocket::readyRead, this, [this, connection] { readFrom(connection); });
        QObject::connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        // Data that arrived before readyRead was connected may bring no further signal, so it is
        // read at once.
        if (socket->bytesAvailable() > 0)
            readFrom(connection);
    }
}

// Handles as many complete requests as the bytes so far contain and keeps the rest in carry for
// the next call. Several requests in one read are answered in order.
void FakeService::readFrom(const std::shared_ptr<Connection>& connection)
{
    QSslSocket* socket = connection->socket;
    if (!socket)
        return;

    // Read inside a transaction so that a WebSocket opening request can be handed back
    // unread to the WebSocket server.
    socket->startTransaction();
    const QByteArray fresh = socket->readAll();
    bytesReceived_ += fresh.size();
    // A rollback can give back just the bytes read in this transaction. A request that began in an
    // earlier read therefore cannot be handed to the WebSocket server.
    const bool untouched = connection->carry.isEmpty();
    // Appending in place keeps a large body's arrival linear (no copy of all earlier bytes).
    connection->carry.append(fresh);
    QByteArray data = connection->carry;

    qsizetype offset = 0;
    for (;;) {
        const qsizetype headEnd = data.indexOf("\r\n\r\n", offset);
        if (headEnd < 0) {
            // The end of the head has not arrived. Waiting is fine up to maxRequestSize; beyond
            // that the connection is dropped.
            if (data.size() - offset > maxRequestSize)
                socket->abort();
            break;
        }
        const QList<QByteArray> lines = data.mid(offset, headEnd - offset).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        // Method, target and version are required. Without them the start of the next request
        // cannot be found, so the connection closes after the 400.
        if (requestLine.size() < 3) {
            socket->commitTransaction();
            write(socket, FakeResponse::withStatus(400), true);
            return;
        }
        FakeRequest request;
        request.connection = connection->id;
        request.method = requestLine.at(0);
        // A target of "/a%20b?x=1" gives the path "/a b" and the query "x=1"; routes are compared
        // with the decoded path.
        const QUrl target = QUrl::fromEncoded(requestLine.at(1));
        request.path = target.path();
        request.query = QUrlQuery(target);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon > 0)
                request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
        // A missing or non-numeric length converts to 0, which means no body.
        const qsizetype length = request.header("Content-Length").toLongLong();
        if (length < 0 || length > maxRequestSize) {
            socket->commitTransaction();
            write(socket, FakeResponse::withStatus(400), true);
            return;
        }
        const qsizetype bodyStart = headEnd + 4;
        // With the head ending at 100 and a length of 10, the body starts at 104 and 114 bytes are
        // needed. Leaving before offset moves keeps the head in carry, and it is parsed again when
        // more arrives.
        if (data.size() < bodyStart + length)
            break; // the rest of the body is still on its way
        request.body = data.mid(bodyStart, length);

        const bool upgrade = request.header("Upgrade").compare("websocket", Qt::CaseInsensitive) == 0;
        const auto socketRoute = socketRoutes_.constFind(request.path);
        if (upgrade && socketRoute != socketRoutes_.constEnd() && untouched && offset == 0) {
            // Recorded before the check runs, so refused and unanswered openings also show up in
            // requests().
            requests_.append(request);
            emit requestReceived(request);
            const UpgradeAnswer decision = socketRoute->check ? socketRoute->check(request) : UpgradeAnswer::accept();
            if (decision.kind == UpgradeAnswer::Kind::NoAnswer) {
                socket->commitTransaction();
                // The socket stays open, but whatever the client sends from here on is no longer
                // parsed.
                QObject::disconnect(socket, &QSslSocket::readyRead, this, nullptr);
                return;
            }
            if (decision.kind == UpgradeAnswer::Kind::Refuse) {
                socket->commitTransaction();
                write(socket, decision.refusal, true);
                return;
            }
            // The WebSocket server reads the opening request again from the socket.
            QObject::disconnect(socket, &QSslSocket::readyRead, this, nullptr);
            // The WebSocket side takes over the socket's lifetime, so the automatic deletion must
            // not act on it as well.
            QObject::disconnect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
            socket->rollbackTransaction();
            // Stored before the hand-over because takeWebSocket looks it up by the same peer port
            // once the handshake is done.
            pendingUpgrades_.insert(socket->peerPort(), PendingUpgrade{request, socketRoute->handler});
            webSockets_.handleConnection(socket);
            // The opening request has already arrived, so the signal is raised by hand to make the
            // WebSocket server read it.
            emit socket->readyRead();
            return;
        }

        offset = bodyStart + length;
        requests_.append(request);
        emit requestReceived(request);
        answer(socket, request);
        // An answer that closed or aborted the connection ends the loop, and requests queued
        // behind it are not handled.
        if (!socket || socket->state() != QAbstractSocket::ConnectedState)
            return;
    }
    socket->commitTransaction();
    connection->carry = data.mid(offset);
}

void FakeService::answer(QSslSocket* socket, const FakeRequest& request)
{
    const Route* r = findRoute(request.method, request.path);
    FakeResponse response = r ? r->handler(request)
                              : FakeResponse::json(QJsonDocument::fromJson(R"({"error":"not found"})"), 404);
    if (response.noAnswer)
        return;
    // Settled now, while the request is at hand, since a held answer is written later without it.
    const bool close = response.closeAfterWriting ||
                       request.header("Connection").compare("close", Qt::CaseInsensitive) == 0;
    if (response.held) {
        response.held = false;
        held_.append(Held{socket, std::move(response), close});
        return;
    }
    write(socket, response, close);
}

int FakeService::releaseHeld()
{
    // Emptying the list first means that answers held back during the release wait for the next
    // call. The count returned includes answers whose client has gone.
    const QList<Held> now = std::exchange(held_, {});
    for (const Held& h : now) {
        if (h.socket)
            write(h.socket, h.response, h.close);
    }
    return int(now.size());
}

void FakeService::write(QSslSocket* socket, const FakeResponse& response, bool close)
{
    const qint64 fullLength = response.bodyFile.isEmpty() ? response.body.size() : QFileInfo(response.bodyFile).size();
    // With a body of 1000 bytes, stallAfter 500 sends 500 under an announced length of 1000. A
    // limit above the body size sends all of it, and -1 means no limit.
    const qint64 sent = response.stallAfter >= 0 ? std::min(response.stallAfter, fullLength) : fullLength;
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
    bool hasLength = false;
    for (const auto& [name, value] : response.headers) {
        hasLength = hasLength || name.compare("Content-Length", Qt::CaseInsensitive) == 0;
        out += name + ": " + value + "\r\n";
    }
    // A length set by the handler is left alone, so a test can announce a different one.
    if (!hasLength)
        out += "Content-Length: " + QByteArray::number(fullLength) + "\r\n";
    if (close)
        out += "Connection: close\r\n";
    out += "\r\n";
    // A stalled answer stays open even if the client asked for "Connection: close";
    // closeAfterWriting turns the stall into a cut-off.
    const bool holdOpen = response.stallAfter >= 0 && sent < fullLength && !response.closeAfterWriting;
    if (!response.bodyFile.isEmpty()) {
        socket->write(out);
        stream(socket, response.bodyFile, sent, close && !holdOpen);
        return;
    }
    out += response.body.left(sent);
    socket->write(out);
    // Closing this way lets queued bytes go out first, whereas abort() would discard them.
    if (close && !holdOpen)
        socket->disconnectFromHost();
}

// Sends the body after write() has queued the head. The file and the counter are shared pointers
// because the pump outlives this call and exists in more than one copy.
void FakeService::stream(QSslSocket* socket, const QString& path, qint64 length, bool close)
{
    auto file = std::make_shared<QFile>(path);
    // The head has already announced a length that cannot be delivered, so the connection is
    // dropped.
    if (!file->open(QIODevice::ReadOnly)) {
        socket->abort();
        return;
    }
    auto remaining = std::make_shared<qint64>(length);
    // Keeps a few chunks queued in the socket and reads the next as the client takes them.
    auto pump = [socket, file, remaining, close] {
        constexpr qint64 chunk = 256 * 1024;
        // Reading goes on while less than 1 MiB is queued, counting plain and encrypted bytes. A
        // body of 600 KiB goes in as 256, 256 and 88 KiB.
        while (*remaining > 0 && socket->bytesToWrite() + socket->encryptedBytesToWrite() < 4 * chunk) {
            const QByteArray data = file->read(std::min(chunk, *remaining));
            // The file ended early or failed to read, so the announced length cannot be met.
            if (data.isEmpty()) {
                socket->abort();
                return;
            }
            *remaining -= data.size();
            socket->write(data);
        }
        // Setting the counter to -1 keeps a later call from finishing twice. A length of 0 skips
        // the loop and comes straight here.
        if (*remaining == 0) {
            *remaining = -1;
            // Removes the pump from the signal, so a later file on the same connection starts with
            // its own.
            QObject::disconnect(socket, &QSslSocket::encryptedBytesWritten, nullptr, nullptr);
            if (close)
                socket->disconnectFromHost();
        }
    };
    QObject::connect(socket, &QSslSocket::encryptedBytesWritten, socket, pump);
    pump();
}

const FakeService::Route* FakeService::findRoute(const QByteArray& method, const QString& path) const
{
    const Route* prefixMatch = nullptr;
    for (const Route& r : routes_) {
        if (r.method != "*" && r.method != method)
            continue;
        if (r.path == path)
            return &r;
        if (r.path.endsWith(QLatin1Char('*')) && path.startsWith(r.path.chopped(1))
            && (!prefixMatch || r.path.size() > prefixMatch->path.size()))
            prefixMatch = &r;
    }
    return prefixMatch;
}

void FakeService::takeWebSocket()
{
    while (webSockets_.hasPendingConnections()) {
        QWebSocket* socket = webSockets_.nextPendingConnection();
        if (!socket)
            continue;
        socket->setParent(this);
        sockets_.append(socket);
        // Taking the entry out keeps a later connection that reuses the port from finding an old
        // request.
        const PendingUpgrade pending = pendingUpgrades_.take(socket->peerPort());
        if (pending.handler)
            pending.handler(pending.request, socket);
    }
}

// The old value is saved before the variable changes, and hadPrevious_ separates an unset variable
// from an empty one.
ServiceHostOverride::ServiceHostOverride(const FakeService& service)
    : previous_(qgetenv("TALVENOR_SERVICE_URL")), hadPrevious_(qEnvironmentVariableIsSet("TALVENOR_SERVICE_URL"))
{
    qputenv("TALVENOR_SERVICE_URL", service.baseUrl().toEncoded());
    TlsTrust::addCaCertificates(service.caCertificates());
}

ServiceHostOverride::~ServiceHostOverride()
{
    if (hadPrevious_)
        qputenv("TALVENOR_SERVICE_URL", previous_);
    else
        qunsetenv("TALVENOR_SERVICE_URL");
    TlsTrust::clearAddedCaCertificates();
}

} // namespace talvenor::test
