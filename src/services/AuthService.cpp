/*
 * Keeps the signed-in state of the account in step with the session store and the server. At
 * construction a stored session is adopted first and confirmed with the server afterwards. A
 * browser sign-in runs from signIn() through completed() to handleAuthCallback(), which takes the
 * session from the callback address or asks the server for it; both ways end in adopt(). The
 * published members carry the result to the rest of the program. The coroutines that change
 * members after a wait take a lifetime token first and test it once resumed, because the service
 * may be gone by then.
 */
#include "services/AuthService.h"

#include "foundation/Log.h"
#include "foundation/ServiceHost.h"
#include "services/HttpExchange.h"
#include "services/KeychainService.h"
#include "services/SecretStore.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QUrlQuery>

namespace talvenor {

namespace {

// In seconds, and applied to the three kinds of request made here.
constexpr double requestTimeout = 60;

void log(const QString& text)
{
    Log::write(QStringLiteral("[AuthService] ") + text);
}

// Fire and forget: the task ends by itself and reports nothing back.
void detach(QCoro::Task<void> task)
{
    Q_UNUSED(task);
}

} // namespace

// Built on the first call, so that call also starts the stored-session check and schedules the
// configuration fetch.
AuthService& AuthService::shared()
{
    static AuthService service(ServiceHost::webHost(), KeychainService::shared());
    return service;
}

// Paths are appended as text beginning with a slash, so a base path such as "/app/" is kept as
// "/app" to avoid a double slash.
AuthService::AuthService(const QUrl& baseURL, KeychainService& keychain)
    : baseURL_(baseURL.toString(QUrl::StripTrailingSlash)), keychain_(keychain)
{
    QTimer::singleShot(0, [this, alive = lifetime_.token()] {
        if (alive)
            detach(fetchAuthConfig());
    });
    detach(checkExistingSession());
}

AuthService::~AuthService()
{
    // Turns the tokens false, so timers, the sign-in callback and resumed coroutines leave the
    // members alone.
    lifetime_.end();
}

// Sign-in with Apple is offered only after a 200 reply whose providers.apple is true. A transport
// failure, another status or an unexpected form sets it to false.
QCoro::Task<void> AuthService::fetchAuthConfig()
{
    const Lifetime::Token alive = lifetime_.token();
    const QUrl url(baseURL_ + QStringLiteral("/api/auth-config"));
    HttpAnswer answer;
    try {
        answer = co_await Http::send(Http::request(url), "GET", {}, requestTimeout);
    } catch (const TransportError& e) {
        // Tested before the first member access, since the service may have been destroyed during
        // the wait.
        if (!alive)
            co_return;
        isAppleAuthAvailable = false;
        log(QStringLiteral("Failed to fetch auth config: ") + e.description);
        co_return;
    }
    if (!alive)
        co_return;
    if (!answer.isHttp || answer.status != 200) {
        isAppleAuthAvailable = false;
        co_return;
    }
    QJsonParseError parse{};
    const QJsonDocument document = QJsonDocument::fromJson(answer.body, &parse);
    const QJsonValue providers = document.object().value(QLatin1String("providers"));
    const QJsonValue apple = providers.toObject().value(QLatin1String("apple"));
    // Absent or null members are a valid answer meaning no Apple sign-in. A body that is not an
    // object, or an apple value such as "yes", is logged as a failure.
    const bool decodes = document.isObject() && (providers.isUndefined() || providers.isNull() || providers.isObject())
        && (apple.isUndefined() || apple.isNull() || apple.isBool());
    if (!decodes) {
        isAppleAuthAvailable = false;
        log(QStringLiteral("Failed to fetch auth config: ")
            + (parse.error != QJsonParseError::NoError ? parse.errorString()
                                                       : QStringLiteral("The configuration has an unexpected form.")));
        co_return;
    }
    isAppleAuthAvailable = apple.toBool(false);
}

QCoro::Task<void> AuthService::checkExistingSession()
{
    const Lifetime::Token alive = lifetime_.token();
    co_await keychain_.load();
    if (!alive)
        co_return;
    if (!keychain_.getSessionToken()) {
        // The gate is finished without a session too; otherwise those waiting in
        // storedSessionChecked() would stay suspended.
        storedSessionChecked_->finish();
        co_return;
    }
    // The state is set before the gate opens, so a waiter that resumes finds isAuthenticated and
    // userEmail already in place.
    isAuthenticated = true;
    userEmail = keychain_.getUserEmail();
    storedSessionChecked_->finish();
    // The stored session counts as signed in before the server has confirmed it. A refusal arrives
    // later through refreshSession().
    QTimer::singleShot(0, [this, alive = lifetime_.token()] {
        if (alive)
            detach(refreshSession());
    });
}

// Completes when the check is over, whatever it found; callers read isAuthenticated afterwards.
QCoro::Task<void> AuthService::storedSessionChecked()
{
    // A named awaiter: the compiler in use may destroy a temporary one twice.
    TaskGate::Wait checked{storedSessionChecked_};
    co_await checked;
}

// Asks the server whether the stored token still holds. Only a missing token or a 401 signs the
// user out; a transport failure or another status keeps the session, so being offline does not end
// it. Nothing from the reply is stored: a 200 leads to a log line at most.
QCoro::Task<void> AuthService::refreshSession()
{
    const Lifetime::Token alive = lifetime_.token();
    const std::optional<QString> token = keychain_.getSessionToken();
    if (!token) {
        signOut();
        co_return;
    }
    QNetworkRequest request = Http::request(QUrl(baseURL_ + QStringLiteral("/api/native/refresh")));
    request.setRawHeader("Authorization", "Bearer " + token->toUtf8());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    HttpAnswer answer;
    try {
        answer = co_await Http::send(request, "POST", {}, requestTimeout);
    } catch (const TransportError& e) {
        if (alive)
            log(QStringLiteral("Failed to refresh session: ") + e.description);
        co_return;
    }
    if (!alive || !answer.isHttp)
        co_return;
    if (answer.status == 401) {
        log(QStringLiteral("Session expired, signing out"));
        signOut();
        co_return;
    }
    if (answer.status != 200)
        co_return;
    const QJsonObject reply = QJsonDocument::fromJson(answer.body).object();
    const QJsonValue expiresAt = reply.value(QLatin1String("expiresAt"));
    const QJsonValue refreshed = reply.value(QLatin1String("refreshed"));
    if (expiresAt.isString() && refreshed.isBool())
        log(QStringLiteral("Session valid until ") + expiresAt.toString() + QStringLiteral(", refreshed: ")
            + (refreshed.toBool() ? QStringLiteral("true") : QStringLiteral("false")));
}

// The provider name goes into the query as written, so it must need no escaping, as with the
// header's "google", "github" and "apple".
void AuthService::signIn(const QString& provider)
{
    isAuthenticating = true;
    const QString address =
        baseURL_ + QStringLiteral("/api/native/login?scheme=") + callbackScheme + QStringLiteral("&provider=") + provider;
    log(QStringLiteral("Starting ") + provider + QStringLiteral(" OAuth with URL: ") + address);
    // A new sign-in replaces the previous one; the old session's late answers go nowhere.
    webAuthSession_ = WebAuthSession::factory().create(
        QUrl(address), callbackScheme,
        [this, alive = lifetime_.token()](std::optional<QUrl> callback, std::optional<WebAuthError> error) {
            if (alive)
                completed(std::move(callback), std::move(error));
        });
    if (!webAuthSession_->start())
        log(QStringLiteral("Auth error: the sign-in page could not be opened"));
}

// The error is looked at first, and a cancelled sign-in is logged apart from a real failure.
// Neither changes isAuthenticated, so an earlier session stays in force.
void AuthService::completed(std::optional<QUrl> callback, std::optional<WebAuthError> error)
{
    isAuthenticating = false;
    if (error) {
        if (error->code == WebAuthError::cancelled)
            log(QStringLiteral("User cancelled login"));
        else
            log(QStringLiteral("Auth error: ") + error->description);
        return;
    }
    if (!callback) {
        log(QStringLiteral("No callback URL"));
        return;
    }
    // Never the query: it carries the token.
    log(QStringLiteral("Received callback: ")
        + callback->adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo).toString());
    detach(handleAuthCallback(*callback));
}

// The session is published only after it has been stored. If storing fails, isAuthenticated and
// userEmail keep their earlier values. The strings are taken by value so that they live in the
// coroutine while it waits.
QCoro::Task<void> AuthService::adopt(QString token, QString userId, QString email)
{
    const Lifetime::Token alive = lifetime_.token();
    const bool saved = co_await keychain_.saveSession(token, userId, email);
    if (!alive)
        co_return;
    if (!saved) {
        // Separates a missing keyring, which the sign-in prompt explains, from another storage
        // failure, which is only logged.
        keyringUnavailable = !SecretStore::keyringUsable();
        log(keyringUnavailable.get()
                ? QStringLiteral("Sign-in not kept: the desktop keyring is not available")
                : QStringLiteral("Sign-in not kept: the session could not be stored"));
        co_return;
    }
    keyringUnavailable = false;
    isAuthenticated = true;
    userEmail = email;
    log(QStringLiteral("Successfully signed in as ") + email);
}

QCoro::Task<void> AuthService::handleAuthCallback(QUrl url)
{
    if (!url.isValid() || !url.hasQuery()) {
        log(QStringLiteral("Invalid callback URL"));
        co_return;
    }
    // First item of each name; values percent-decoded.
    std::optional<QString> token, userId, email;
    for (const auto& [name, value] : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) {
        if (name == QLatin1String("token") && !token)
            token = value;
        else if (name == QLatin1String("userId") && !userId)
            userId = value;
        else if (name == QLatin1String("email") && !email)
            email = value;
    }
    // All three are needed to skip the request. A callback with token and userId but no email goes
    // on to fetchSessionAfterCallback().
    if (token && userId && email) {
        co_await adopt(*token, *userId, *email);
        co_return;
    }
    co_await fetchSessionAfterCallback();
}

QCoro::Task<void> AuthService::fetchSessionAfterCallback()
{
    const Lifetime::Token alive = lifetime_.token();
    QNetworkRequest request = Http::request(QUrl(baseURL_ + QStringLiteral("/api/auth/get-session")));
    // No Authorization header is set here, so the session has to be recognised by the cookies sent
    // along.
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Automatic);
    HttpAnswer answer;
    try {
        answer = co_await Http::send(request, "GET", {}, requestTimeout);
    } catch (const TransportError& e) {
        if (alive)
            log(QStringLiteral("Error fetching session: ") + e.description);
        co_return;
    }
    if (!alive)
        co_return;
    if (!answer.isHttp || answer.status != 200) {
        log(QStringLiteral("Failed to get session after callback"));
        co_return;
    }
    // Expects token and userId inside "session" and email inside "user". Missing objects read as
    // empty ones, so an incomplete reply fails the string tests and adopts nothing.
    const QJsonObject reply = QJsonDocument::fromJson(answer.body).object();
    const QJsonObject session = reply.value(QLatin1String("session")).toObject();
    const QJsonValue token = session.value(QLatin1String("token"));
    const QJsonValue userId = session.value(QLatin1String("userId"));
    const QJsonValue email = reply.value(QLatin1String("user")).toObject().value(QLatin1String("email"));
    if (token.isString() && userId.isString() && email.isString())
        co_await adopt(token.toString(), userId.toString(), email.toString());
}

// Works locally and sends nothing to the server. Also used by refreshSession() when the token is
// missing or refused.
void AuthService::signOut()
{
    keychain_.clearSession();
    isAuthenticated = false;
    userEmail = std::nullopt;
    log(QStringLiteral("Signed out"));
}

} // namespace talvenor
