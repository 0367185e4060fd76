#include "services/HttpExchange.h"

#include "foundation/Clock.h"
#include "foundation/NetworkAccess.h"
#include "foundation/TlsTrust.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QUrlQuery>

#include <qcoro/qcoronetworkreply.h>

namespace talvenor {

TransportError::TransportError(QNetworkReply::NetworkError code, QString description)
    : code(code), description(std::move(description)), utf8_(this->description.toUtf8())
{
}

namespace Http {

QNetworkAccessManager& sharedNetwork()
{
    // One manager for the account's and the vendors' requests. It ends with the application:
    // requests still running then finish as cancelled, so the coroutines awaiting them resume
    // with a transport error instead of meeting a manager torn down under them at exit.
    static auto* access = new NetworkAccess;
    return *access->get();
}

QNetworkRequest request(const QUrl& url)
{
    QNetworkRequest r(url);
    r.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    r.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    return r;
}

QString redacted(const QUrl& url)
{
    if (!url.hasQuery())
        return url.toString();
    QUrlQuery query(url);
    QList<QPair<QString, QString>> items = query.queryItems();
    for (auto& item : items)
        item.second = QStringLiteral("REDACTED");
    query.setQueryItems(items);
    QUrl copy = url;
    copy.setQuery(query);
    return copy.toString();
}

QString redactAddress(QString text, const QUrl& url)
{
    if (!url.hasQuery())
        return text;
    const QString safe = redacted(url);
    for (const QString& form : {url.toString(), QString::fromUtf8(url.toEncoded()), url.toDisplayString()})
        text.replace(form, safe);
    // Whatever spelling Qt chose, no query value may survive.
    for (const auto& item : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) {
        if (!item.second.isEmpty())
            text.replace(item.second, QStringLiteral("REDACTED"));
    }
    return text;
}

bool isUsableToken(const QString& token)
{
    if (token.trimmed().isEmpty())
        return false;
    for (QChar c : token) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

QCoro::Task<HttpAnswer> send(QNetworkRequest request, QByteArray method, QByteArray body, double timeoutSeconds,
                             QNetworkAccessManager* network)
{
    auto trust = TlsTrust::loadedConfiguration();
    const QSslConfiguration tls = co_await std::move(trust);
    request.setSslConfiguration(tls);
    QNetworkAccessManager& nam = network ? *network : sharedNetwork();
    co_return co_await answerOf(nam.sendCustomRequest(request, method, body), timeoutSeconds);
}

QCoro::Task<HttpAnswer> send(QNetworkRequest request, QByteArray method, QIODevice* body, double timeoutSeconds)
{
    auto trust = TlsTrust::loadedConfiguration();
    const QSslConfiguration tls = co_await std::move(trust);
    request.setSslConfiguration(tls);
    co_return co_await answerOf(sharedNetwork().sendCustomRequest(request, method, body), timeoutSeconds);
}

QCoro::Task<HttpAnswer> answerOf(QNetworkReply* sent, double timeoutSeconds)
{
    QPointer<QNetworkReply> reply = sent;
    const QUrl url = reply->request().url();
    bool timedOut = false;
    TimerToken timeout = Clock::shared().after(timeoutSeconds, reply.data(), [reply, &timedOut] {
        timedOut = true;
        if (reply)
            reply->abort();
    });
    if (!reply->isFinished())
        co_await reply.data();
    timeout.cancel();
    if (!reply)
        throw TransportError(QNetworkReply::OperationCanceledError, QStringLiteral("The request was cancelled."));
    reply->deleteLater();

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QNetworkReply::NetworkError failure = reply->error();
    // An error for the HTTP status itself (4xx, 5xx) is an answer; anything below the
    // content range, or an error on a 2xx/3xx, means the exchange did not complete.
    const bool transferFailed = failure != QNetworkReply::NoError
        && (!status.isValid() || failure < QNetworkReply::ContentAccessDenied || status.toInt() < 400);
    if (timedOut)
        throw TransportError(QNetworkReply::TimeoutError, QStringLiteral("The request timed out."));
    if (transferFailed)
        throw TransportError(failure, redactAddress(reply->errorString(), url));
    HttpAnswer answer;
    answer.isHttp = status.isValid();
    answer.status = status.toInt();
    answer.body = reply->readAll();
    co_return answer;
}

} // namespace Http
} // namespace talvenor
