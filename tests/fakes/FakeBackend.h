#pragma once

// The account backend on a FakeService: every route the program calls, with canned
// answers that tests replace, the fake login page, and a cookie session for
// "/api/auth/get-session". Requests are recorded by the FakeService.

#include "fakes/FakeService.h"

#include <QHash>
#include <QJsonObject>

namespace talvenor::test {

class FakeBackend {
public:
    explicit FakeBackend(FakeService& service);

    FakeService& service;

    // GraphQL answers by the document's top-level selection ("modes", "me", "customWords",
    // "setCustomWords", "transformText", "contacts", "recordings", "getMyPhoneStatus", …).
    void answerGraphQL(const QString& selection, FakeResponse response);
    // A reply {"data": {selection: value}} with status 200.
    void answerGraphQLData(const QString& selection, const QJsonValue& value);
    // Replaces the canned answer of a REST route (method and path as requested).
    void answer(const QByteArray& method, const QString& path, FakeResponse response);

    // The account the login page signs in.
    QString token = QStringLiteral("tok-123");
    QString userId = QStringLiteral("user-1");
    QString email = QStringLiteral("ada@example.org");

    // How the login page ends: with the three items in the callback address, or with a
    // cookie session and a bare callback address.
    enum class LoginEnd { itemsInCallback, cookieSession };
    LoginEnd loginEnd = LoginEnd::itemsInCallback;
    static inline const QByteArray sessionCookie = "talvenor_session";

    // The GraphQL requests, in order, as {"query", "variables"} objects.
    QList<QJsonObject> graphQLBodies() const;

private:
    FakeResponse graphql(const FakeRequest& request) const;
    static QString selectionOf(const QString& document);

    QHash<QString, FakeResponse> graphQLAnswers_;
    QHash<QString, FakeResponse> restAnswers_; // "METHOD path"
    QByteArray cookieValue_ = "c-42";
};

} // namespace talvenor::test
