// The loopback fake itself: TLS from the test authority with verification on, routes,
// WebSocket paths that accept or refuse, and what it records.

#include "fakes/FakeService.h"
#include "foundation/TlsTrust.h"

#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>
#include <QWebSocket>

#include <memory>

using namespace talvenor;
using namespace talvenor::test;

namespace {

// Sends one request and runs the event loop until it ends or 10 seconds pass, so the reply can
// come back unfinished and callers judge it by its error, status or body. The TLS configuration is
// read on each call, so authorities must be added before it. The caller owns the reply and must
// let it go before the network manager, which would otherwise delete it too; the tests do so by
// declaring the manager first.
std::unique_ptr<QNetworkReply> fetch(QNetworkAccessManager& nam, const QUrl& url, const QByteArray& method = "GET",
                                     const QByteArray& body = {})
{
    QNetworkRequest request(url);
    request.setSslConfiguration(TlsTrust::configuration());
    request.setRawHeader("X-Probe", "yes");
    std::unique_ptr<QNetworkReply> reply(nam.sendCustomRequest(request, method, body));
    // The spy is connected before the check: a reply that has already finished will not signal
    // again, and waiting for it would use up the whole 10 seconds.
    QSignalSpy finished(reply.get(), &QNetworkReply::finished);
    if (!reply->isFinished())
        finished.wait(10000);
    return reply;
}

} // namespace

// The added authorities belong to the process, not to one test, so each test that wants to be
// trusted adds its fake's authority itself, and cleanup() takes it away again. The refusal test
// relies on starting with none.
class FakeServiceTest : public QObject {
    Q_OBJECT
private slots:
    void cleanup() { TlsTrust::clearAddedCaCertificates(); }

    void servesRoutesOverVerifiedTls()
    {
        FakeService fake;
        TlsTrust::addCaCertificates(fake.caCertificates());
        fake.route("GET", "/api/version", [](const FakeRequest&) {
            return FakeResponse::json(QJsonDocument(QJsonObject{{"latest", "1.0.0"}}));
        });
        fake.route("POST", "/api/echo", [](const FakeRequest& r) { return FakeResponse::text(r.body, 201); });
        // The star stands for the rest of the path, slashes included: "/models/a/b.onnx" matches
        // although two segments follow the prefix. The handler answers with the path it was given,
        // which shows that the match does not shorten it.
        fake.route("GET", "/models/*", [](const FakeRequest& r) { return FakeResponse::text(r.path.toUtf8()); });

        QNetworkAccessManager nam;
        auto version = fetch(nam, fake.baseUrl().resolved(QUrl("/api/version")));
        QCOMPARE(version->error(), QNetworkReply::NoError);
        QCOMPARE(version->readAll(), QByteArray(R"({"latest":"1.0.0"})"));

        // The query plays no part in choosing the route: "/api/echo?x=1" reaches the handler for
        // "/api/echo", and the value is read from the recorded request below.
        auto echo = fetch(nam, fake.baseUrl().resolved(QUrl("/api/echo?x=1")), "POST", "hello");
        QCOMPARE(echo->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 201);
        QCOMPARE(echo->readAll(), QByteArray("hello"));

        auto file = fetch(nam, fake.baseUrl().resolved(QUrl("/models/a/b.onnx")));
        QCOMPARE(file->readAll(), QByteArray("/models/a/b.onnx"));

        // No route fits this path. The fake answers 404 by itself and still records the request.
        auto missing = fetch(nam, fake.baseUrl().resolved(QUrl("/nothing")));
        QCOMPARE(missing->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 404);

        const auto posts = fake.requests("/api/echo");
        QCOMPARE(posts.size(), 1);
        QCOMPARE(posts.first().method, QByteArray("POST"));
        QCOMPARE(posts.first().body, QByteArray("hello"));
        QCOMPARE(posts.first().query.queryItemValue("x"), QString("1"));
        // The header was sent as "X-Probe"; the lookup does not depend on the case of the name.
        QCOMPARE(posts.first().header("x-probe"), QByteArray("yes"));
        // Version, echo, model file and the unrouted path make four.
        QCOMPARE(fake.requests().size(), 4);
    }

    // The authority is deliberately not added here, so the client breaks off the handshake. The
    // route exists, so a client that skipped verification would get "no" as an ordinary answer and
    // the test would fail.
    void refusesAClientThatDoesNotTrustItsAuthority()
    {
        FakeService fake;
        fake.route("GET", "/secret", [](const FakeRequest&) { return FakeResponse::text("no"); });
        QNetworkAccessManager nam;
        auto reply = fetch(nam, fake.baseUrl().resolved(QUrl("/secret")));
        QCOMPARE(reply->error(), QNetworkReply::SslHandshakeFailedError);
        // Shows that the client did reach the fake, so the error comes from the handshake and not
        // from a failed connection.
        QVERIFY(fake.connectionCount() >= 1);
        // The client's part of the handshake does not count as received bytes; a request sent
        // despite the failed verification would.
        QCOMPARE(fake.bytesReceived(), 0);
        QVERIFY(fake.requests().isEmpty());
    }

    void acceptsAndRefusesWebSocketsByTheirOpeningRequest()
    {
        FakeService fake;
        TlsTrust::addCaCertificates(fake.caCertificates());
        // Filled by the accept handler alone, so its size tells how many sockets were opened,
        // while the fake's own record also holds refused requests.
        QList<QByteArray> seen;
        // The last argument runs first: it judges the opening request. The handler before it gets
        // a socket only after the answer was to accept.
        fake.webSocket(
            "/echo",
            [&](const FakeRequest& upgrade, QWebSocket* socket) {
                seen << upgrade.header("X-Key");
                // The socket is also the context object, so the connection ends with it and the
                // lambda cannot run with a dangling pointer.
                QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                                 [socket](const QString& text) { socket->sendTextMessage(text.toUpper()); });
            },
            [](const FakeRequest& r) {
                return r.header("X-Key") == "good" ? UpgradeAnswer::accept()
                                                   : UpgradeAnswer::refuse(FakeResponse::withStatus(401));
            });

        QUrl url = fake.baseUrl();
        // Only the scheme and path change; host and port stay those of the fake, which serves
        // plain requests and WebSockets on one port.
        url.setScheme("wss");
        url.setPath("/echo");

        QWebSocket good;
        good.setSslConfiguration(TlsTrust::configuration());
        QNetworkRequest goodRequest(url);
        goodRequest.setRawHeader("X-Key", "good");
        // Spy and connected handler are both in place before open(), so neither signal can be
        // missed. The text goes out from the connected handler because a socket that is not open
        // yet cannot send.
        QSignalSpy answered(&good, &QWebSocket::textMessageReceived);
        QObject::connect(&good, &QWebSocket::connected, &good, [&] { good.sendTextMessage("hi"); });
        good.open(goodRequest);
        QVERIFY(answered.wait(10000));
        QCOMPARE(answered.first().first().toString(), QString("HI"));
        QCOMPARE(seen, QList<QByteArray>{"good"});

        QWebSocket bad;
        bad.setSslConfiguration(TlsTrust::configuration());
        QNetworkRequest badRequest(url);
        badRequest.setRawHeader("X-Key", "bad");
        // QWebSocket has a getter and a signal that are both called error; the overload with an
        // argument is the signal.
        QSignalSpy failed(&bad, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error));
        bad.open(badRequest);
        QVERIFY(failed.wait(10000));
        // Still the one entry from the good client: the refusal came before a socket was handed
        // over. Both opening requests were recorded, hence two on the next line.
        QCOMPARE(seen.size(), 1);
        QCOMPARE(fake.requests("/echo").size(), 2);
    }
};

QTEST_GUILESS_MAIN(FakeServiceTest)
#include "FakeServiceTest.moc"
