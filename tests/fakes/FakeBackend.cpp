/*
 * Answers the program's account requests from two tables, one keyed by GraphQL selection and one
 * by "METHOD path". The constructor fills both tables, then registers handlers on the service that
 * look the answer up when a request arrives, so a test can replace an answer at any time after
 * construction. Login and session lookup build their replies from the current account fields and
 * share one cookie value. The handlers hold this object's address, so it has to stay alive and in
 * place while the service can still call them.
 */
#include "fakes/FakeBackend.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QUrl>

namespace talvenor::test {

FakeBackend::FakeBackend(FakeService& service) : service(service)
{
    answerGraphQLData("customWords", QJsonArray{});
    answerGraphQLData("setCustomWords", QJsonArray{});
    answerGraphQLData("modes", QJsonArray{QJsonObject{{"id", "m1"}, {"name", "Email"}, {"slug", "email"}}});
    answerGraphQLData("me", QJsonObject{{"filterFillerWords", true}});
    answerGraphQLData("contacts", QJsonArray{});
    answerGraphQLData("recordings", QJsonObject{{"items", QJsonArray{}}});
    answerGraphQLData("getMyPhoneStatus", QJsonObject{});
    answerGraphQLData("transformText", QStringLiteral("transformed"));

    answer("GET", "/api/auth-config", FakeResponse::json(QJsonDocument(QJsonObject{{"providers", QJsonObject{{"apple", false}}}})));
    answer("POST", "/api/native/refresh",
           FakeResponse::json(QJsonDocument(QJsonObject{{"expiresAt", "2030-01-01T00:00:00Z"}, {"refreshed", true}})));
    answer("POST", "/api/desktop/local-recordings", FakeResponse::json(QJsonDocument(QJsonObject{{"ok", true}})));
    answer("POST", "/api/twilio/token", FakeResponse::json(QJsonDocument(QJsonObject{{"token", "voice-token"}})));
    answer("GET", "/api/version",
           FakeResponse::json(QJsonDocument(QJsonObject{
               {"macos", QJsonObject{{"latest", "0.0.1"}, {"minimum", "0.0.1"}, {"downloadUrl", "https://example.org/d"}}}})));

    service.route("POST", "/graphql", [this](const FakeRequest& r) { return graphql(r); });
    // The handlers take any method so that a known path asked with the wrong one gets 405: "POST
    // /api/version" has no entry, "GET /api/version" has. Calling answer() adds no route, so a new
    // path must be listed here too.
    for (const char* path : {"/api/auth-config", "/api/native/refresh", "/api/desktop/local-recordings",
                             "/api/twilio/token", "/api/version"}) {
        service.route("*", QString::fromLatin1(path), [this](const FakeRequest& r) {
            const auto it = restAnswers_.constFind(QString::fromLatin1(r.method) + QLatin1Char(' ') + r.path);
            return it != restAnswers_.constEnd() ? *it : FakeResponse::withStatus(405);
        });
    }
    service.route("GET", "/api/native/login", [this](const FakeRequest& r) {
        if (r.query.queryItemValue("scheme") != QLatin1String("talvenor"))
            return FakeResponse::withStatus(400);
        QUrl callback(QStringLiteral("talvenor://auth"));
        FakeResponse page = FakeResponse::withStatus(302);
        if (loginEnd == LoginEnd::itemsInCallback) {
            QUrlQuery items;
            // QUrlQuery reads percent sequences in its input as already encoded, so a literal % in
            // a value has to be encoded first.
            items.addQueryItem("token", QString::fromLatin1(QUrl::toPercentEncoding(token)));
            items.addQueryItem("userId", QString::fromLatin1(QUrl::toPercentEncoding(userId)));
            items.addQueryItem("email", QString::fromLatin1(QUrl::toPercentEncoding(email)));
            callback.setQuery(items);
        } else {
            // This address carries no account items; the client has to fetch them from get-session
            // with the cookie set below.
            callback.setQuery(QStringLiteral("done=1"));
            page.headers.append({"Set-Cookie", sessionCookie + '=' + cookieValue_ + "; Path=/; Secure; HttpOnly"});
        }
        page.headers.append({"Location", callback.toEncoded()});
        return page;
    });
    service.route("GET", "/api/auth/get-session", [this](const FakeRequest& r) {
        const QByteArray expected = sessionCookie + '=' + cookieValue_;
        // A replaced answer wins before the cookie is looked at, so it is served to signed-out
        // requests too.
        if (restAnswers_.contains("GET /api/auth/get-session"))
            return restAnswers_.value("GET /api/auth/get-session");
        // Splitting "a=1; talvenor_session=c-42" leaves a space before the second cookie, so the
        // list lookup misses it and the search of the whole header finds it.
        if (!r.header("Cookie").split(';').contains(expected) && !r.header("Cookie").contains(expected))
            return FakeResponse::withStatus(401);
        return FakeResponse::json(QJsonDocument(QJsonObject{
            {"session", QJsonObject{{"token", token}, {"userId", userId}}}, {"user", QJsonObject{{"email", email}}}}));
    });
}

void FakeBackend::answerGraphQL(const QString& selection, FakeResponse response)
{
    graphQLAnswers_.insert(selection, std::move(response));
}

void FakeBackend::answerGraphQLData(const QString& selection, const QJsonValue& value)
{
    answerGraphQL(selection, FakeResponse::json(QJsonDocument(QJsonObject{{"data", QJsonObject{{selection, value}}}})));
}

void FakeBackend::answer(const QByteArray& method, const QString& path, FakeResponse response)
{
    restAnswers_.insert(QString::fromLatin1(method) + QLatin1Char(' ') + path, std::move(response));
}

QList<QJsonObject> FakeBackend::graphQLBodies() const
{
    QList<QJsonObject> bodies;
    // A body without a JSON object still adds an empty one, keeping one entry for each request.
    for (const FakeRequest& r : service.requests(QStringLiteral("/graphql")))
        bodies << r.json().object();
    return bodies;
}

QString FakeBackend::selectionOf(const QString& document)
{
    // The first field inside the operation's outer braces.
    static const QRegularExpression field(QStringLiteral(R"(^[^{]*\{\s*([A-Za-z_][A-Za-z0-9_]*))"));
    // "query Q { me { email } }" gives "me"; an aliased field gives its alias. Without a match the
    // result is empty.
    return field.match(document).captured(1);
}

FakeResponse FakeBackend::graphql(const FakeRequest& request) const
{
    const QJsonObject body = request.json().object();
    const QString selection = selectionOf(body.value("query").toString());
    // An unregistered selection gets a GraphQL errors body, not an HTTP failure.
    return graphQLAnswers_.value(selection, FakeResponse::json(QJsonDocument(QJsonObject{
                                                {"errors", QJsonArray{QJsonObject{{"message", "unknown selection"}}}}})));
}

} // namespace talvenor::test
