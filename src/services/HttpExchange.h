#pragma once

// One HTTP request from the main thread, awaited as a coroutine: the common ground of the
// backend client, sign-in, the update check and the vendor calls.
// Main thread only.

#include <QByteArray>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <exception>

class QIODevice;
class QNetworkAccessManager;

namespace talvenor {

// The transport failed: no connection, a time-out, a cancelled request, a body cut off,
// or a redirect refused because it led to another origin. The description never holds
// a query value of the address.
class TransportError : public std::exception {
public:
    TransportError(QNetworkReply::NetworkError code, QString description);
    QNetworkReply::NetworkError code;
    QString description;
    const char* what() const noexcept override { return utf8_.constData(); }

private:
    QByteArray utf8_;
};

struct HttpAnswer {
    bool isHttp = false; // false when no HTTP status came back
    int status = 0;
    QByteArray body;
};

namespace Http {

// The program's one network access manager with its cookie store (the "shared session").
QNetworkAccessManager& sharedNetwork();

// A request to `url` following redirects only within the same origin (a bearer token or
// key never reaches another host).
QNetworkRequest request(const QUrl& url);

// Sends `request` with `method` and `body` and awaits the whole answer; the peer is
// verified against the trusted authorities (TlsTrust), awaited when they are still
// being read. Throws TransportError when the exchange did not complete; the time-out
// runs on the clock.
QCoro::Task<HttpAnswer> send(QNetworkRequest request, QByteArray method, QByteArray body, double timeoutSeconds,
                             QNetworkAccessManager* network = nullptr);

// The same with the body read from `body` as it is sent (a file is streamed, never held
// whole in memory). `body` must outlive the call.
QCoro::Task<HttpAnswer> send(QNetworkRequest request, QByteArray method, QIODevice* body, double timeoutSeconds);
// Awaits a reply already sent.
QCoro::Task<HttpAnswer> answerOf(QNetworkReply* reply, double timeoutSeconds);

// `url` as text with every query value replaced, safe for logs and error texts.
QString redacted(const QUrl& url);
// `text` with any spelling of `url` replaced by its redacted form.
QString redactAddress(QString text, const QUrl& url);

// The session token is refused when it holds a control character (it travels in a header).
bool isUsableToken(const QString& token);

} // namespace Http
} // namespace talvenor
