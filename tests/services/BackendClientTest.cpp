// The backend client and the update check against the fake backend over loopback TLS.

#include "fakes/FakeBackend.h"
#include "foundation/Clock.h"
#include "foundation/DefaultsStore.h"
#include "foundation/Log.h"
#include "foundation/SessionTokenStore.h"
#include "foundation/TlsTrust.h"
#include "services/APIService.h"
#include "services/CustomWordsStore.h"
#include "services/HttpExchange.h"
#include "services/UpdateService.h"
#include "support/AwaitTask.h"
#include "support/TestEnv.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTemporaryFile>
#include <QTest>

using namespace talvenor;
using test::FakeBackend;
using test::FakeResponse;
using test::FakeService;

namespace {

// Runs a task that is expected to fail and returns the error for comparison. E comes first so that
// a call names the error type and T is deduced from the task. E is also caught first, since an
// error derived from std::exception would otherwise land in the second handler.
template <typename E, typename T>
E failure(QCoro::Task<T> task)
{
    try {
        test::await(std::move(task));
    } catch (const E& e) {
        return e;
    } catch (const std::exception& e) {
        // qFatal ends the whole test program, not just this test, and does not return, which is
        // why this path needs no return value.
        qFatal("unexpected error: %s", e.what());
    }
    // Reached only when the task finished normally, so a call that wrongly succeeds is reported
    // too.
    qFatal("the operation did not fail");
}

// Takes the body as text instead of a QJsonDocument, so a test can decide the exact bytes,
// including wrong types and odd shapes.
FakeResponse jsonText(const QByteArray& body, int status = 200)
{
    return FakeResponse::text(body, status, "application/json");
}

} // namespace

// Each test and each data row gets a new fake server with the default answers. A test replaces the
// answers it cares about, calls the client, and then inspects the requests the server recorded.
class BackendClientTest : public QObject {
    Q_OBJECT
    test::TestEnv env;
    // Declared before `backend`, which is built on it, so that it is also destroyed after it.
    std::unique_ptr<FakeService> fake;
    std::unique_ptr<FakeBackend> backend;
    // Lives as long as the test object and not just one test, so init() has to store the token
    // again after a test has cleared it.
    InMemorySessionTokenStore tokens;

    // The client gets a pointer to `tokens`, not a token, so a later change of the session reaches
    // clients that already exist.
    APIService api() { return APIService(fake->baseUrl(), &tokens); }

private slots:
    void init()
    {
        env.resetDefaults();
        fake = std::make_unique<FakeService>();
        backend = std::make_unique<FakeBackend>(*fake);
        // The fake server speaks TLS with a certificate from its own authority, which must be
        // added before the first connection or the handshake would fail.
        TlsTrust::addCaCertificates(fake->caCertificates());
        tokens.saveSession("tok-abc");
    }
    // Torn down in reverse order of construction. The added authority is dropped as well, because
    // the next test's server brings its own.
    void cleanup()
    {
        backend.reset();
        fake.reset();
        TlsTrust::clearAddedCaCertificates();
    }

    // The number in the first column selects the call in the switch below. The documents include
    // their line breaks and indentation, because the comparison is character by character.
    void documentsAreSentByteForByte_data()
    {
        QTest::addColumn<int>("operation");
        QTest::addColumn<QString>("document");
        QTest::addColumn<QByteArray>("variables");
        QTest::newRow("custom words") << 0 << "query { customWords { word heardAs } }" << QByteArray("{}");
        // The words are built with ids in the switch, but the expected variables have none: only
        // the word and its spellings are sent.
        QTest::newRow("save custom words")
            << 1
            << "mutation SetCustomWords($words: [CustomWordInput!]!) { setCustomWords(words: $words) { word heardAs } }"
            << QByteArray(R"({"words":[{"heardAs":["cube cuddle","cubectl"],"word":"kubectl"},{"heardAs":[],"word":"Ada"}]})");
        // An empty target language is still sent as an empty text. The next row passes no value at
        // all, and there the member must be missing.
        QTest::newRow("transform, all variables")
            << 2
            << "mutation TransformText($text: String!, $style: String!, $modeId: String, $targetLanguage: String) {\n"
               "    transformText(text: $text, style: $style, modeId: $modeId, targetLanguage: $targetLanguage)\n}"
            << QByteArray(R"({"modeId":"m1","style":"formal","targetLanguage":"","text":"hi"})");
        QTest::newRow("transform, text and style only")
            << 3
            << "mutation TransformText($text: String!, $style: String!, $modeId: String, $targetLanguage: String) {\n"
               "    transformText(text: $text, style: $style, modeId: $modeId, targetLanguage: $targetLanguage)\n}"
            << QByteArray(R"({"style":"formal","text":"hi"})");
        QTest::newRow("modes") << 4
                               << "query GetModes {\n    modes {\n        id\n        name\n        slug\n        icon\n"
                                  "        description\n    }\n}"
                               << QByteArray("{}");
        QTest::newRow("me") << 5
                            << "query GetMe {\n    me {\n        filterFillerWords\n        cleanRumbles\n"
                               "        structuredOutputModeId\n    }\n}"
                            << QByteArray("{}");
        QTest::newRow("contacts") << 6 << "query { contacts { id phoneNumber name } }" << QByteArray("{}");
        QTest::newRow("recent calls")
            << 7
            << "query { recordings(limit: 50, source: \"phone_call\", sortBy: \"createdAt\", sortOrder: \"desc\") "
               "{ items { callerNumber calleeNumber direction callStatus createdAt suggestedActions { kind status } } } }"
            << QByteArray("{}");
        QTest::newRow("phone status") << 8 << "query { getMyPhoneStatus { phoneVerified outgoingCallerIdVerified } }"
                                      << QByteArray("{}");
        // An empty list must be sent as such; leaving "words" out would break a variable the
        // document declares as required.
        QTest::newRow("save empty list") << 9
                                         << "mutation SetCustomWords($words: [CustomWordInput!]!) { setCustomWords(words: "
                                            "$words) { word heardAs } }"
                                         << QByteArray(R"({"words":[]})");
    }
    void documentsAreSentByteForByte()
    {
        QFETCH(int, operation);
        QFETCH(QString, document);
        QFETCH(QByteArray, variables);
        APIService client = api();
        // A data row can carry a number more easily than a coroutine call, so the calls sit here
        // and the rows refer to them.
        switch (operation) {
        case 0: test::await(client.fetchCustomWords()); break;
        case 1:
            test::await(client.saveCustomWords({CustomWord{QUuid::createUuid(), "kubectl", {"cube cuddle", "cubectl"}},
                                                CustomWord{QUuid::createUuid(), "Ada", {}}}));
            break;
        case 2: test::await(client.transformText("hi", "formal", QString("m1"), QString(""))); break;
        case 3: test::await(client.transformText("hi", "formal", std::nullopt, std::nullopt)); break;
        case 4: test::await(client.fetchModes()); break;
        case 5: test::await(client.fetchMe()); break;
        case 6: test::await(client.fetchContacts()); break;
        case 7: test::await(client.fetchRecentCalls()); break;
        case 8: test::await(client.fetchPhoneStatus()); break;
        case 9: test::await(client.saveCustomWords({})); break;
        }
        // Exactly one request: a retry or an extra call would fail here before the content is
        // looked at.
        const auto requests = fake->requests("/graphql");
        QCOMPARE(requests.size(), 1);
        const test::FakeRequest& r = requests.first();
        QCOMPARE(r.method, QByteArray("POST"));
        QCOMPARE(r.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(r.header("Authorization"), QByteArray("Bearer tok-abc"));
        const QJsonObject body = r.json().object();
        // QJsonObject returns its keys sorted, so this list proves there are exactly these two
        // members and no others, such as "operationName".
        QCOMPARE(body.keys(), (QStringList{"query", "variables"}));
        QCOMPARE(body.value("query").toString(), document);
        // The variables are parsed and written again with sorted keys, so their order on the wire
        // does not matter here. The document above, by contrast, is compared as it was sent.
        QCOMPARE(QJsonDocument(body.value("variables").toObject()).toJson(QJsonDocument::Compact), variables);
    }

    // One client is used throughout, which shows that the token is looked up for each request. The
    // third call is not GraphQL, so the rule is checked on that path as well.
    void bearerOnlyWhileATokenIsStored()
    {
        APIService client = api();
        test::await(client.fetchCustomWords());
        tokens.clearSession();
        test::await(client.fetchCustomWords());
        test::await(client.uploadLocalRecording("a", "b", 1, std::nullopt, std::nullopt));
        const auto requests = fake->requests();
        QCOMPARE(requests.size(), 3);
        QCOMPARE(requests[0].header("Authorization"), QByteArray("Bearer tok-abc"));
        QVERIFY(!requests[1].hasHeader("Authorization"));
        QVERIFY(!requests[2].hasHeader("Authorization"));
    }

    // An empty `logLine` means that the client logs nothing at all. Only status 200 is a success,
    // and an "errors" value counts only when it is a list of objects with at least one entry.
    void graphQLStatusAndReplyRules_data()
    {
        QTest::addColumn<FakeResponse>("response");
        QTest::addColumn<QString>("outcome"); // "ok", "http <n>", "graphql <msg>", "parse", "json"
        QTest::addColumn<QString>("logLine");
        QTest::newRow("data and empty errors") << jsonText(R"({"data":{"modes":[]},"errors":[]})") << "ok" << "";
        QTest::newRow("errors as string ignored") << jsonText(R"({"data":{"modes":[]},"errors":"bad"})") << "ok" << "";
        QTest::newRow("errors as number ignored") << jsonText(R"({"data":{"modes":[]},"errors":3})") << "ok" << "";
        QTest::newRow("errors of non-objects ignored") << jsonText(R"({"data":{"modes":[]},"errors":["x"]})") << "ok" << "";
        // Only the first message is reported, and it wins although usable data came along with it.
        QTest::newRow("errors with message") << jsonText(R"({"data":{"modes":[]},"errors":[{"message":"Nope"},{"message":"2"}]})")
                                             << "graphql Nope" << "[APIService] GraphQL error: Nope";
        QTest::newRow("errors without message") << jsonText(R"({"errors":[{"code":1}]})")
                                                << "graphql Unknown GraphQL error"
                                                << "[APIService] GraphQL error: Unknown GraphQL error";
        // The body would be a good answer, but the status alone decides.
        QTest::newRow("201") << jsonText(R"({"data":{"modes":[]}})", 201) << "http 201"
                             << R"([APIService] GraphQL error 201: {"data":{"modes":[]}})";
        QTest::newRow("204") << FakeResponse::withStatus(204) << "http 204" << "[APIService] GraphQL error 204: ";
        // A body that is not UTF-8 cannot be shown, so a fixed text takes its place in the log.
        QTest::newRow("500 not utf-8") << FakeResponse::text("\xff\xfe oops", 500) << "http 500"
                                       << "[APIService] GraphQL error 500: Unknown error";
        // All 300 characters must appear; the recording upload, tested further down, cuts its
        // logged body to 200.
        QTest::newRow("401 body whole") << FakeResponse::text(QByteArray(300, 'x'), 401) << "http 401"
                                        << "[APIService] GraphQL error 401: " + QString(300, 'x');
        QTest::newRow("500 echoing the session token")
            << FakeResponse::text("invalid session token tok-abc (expired)", 500) << "http 500"
            << "[APIService] GraphQL error 500: invalid session token REDACTED (expired)";
        // The token is replaced in the error the caller receives too, not just in the log, since
        // that text may be shown or logged again.
        QTest::newRow("error message echoing the session token")
            << jsonText(R"({"errors":[{"message":"token tok-abc is not valid"}]})") << "graphql token REDACTED is not valid"
            << "[APIService] GraphQL error: token REDACTED is not valid";
        // Valid JSON that is not an object is a parse error, while text that is no JSON at all, as
        // in the next row, ends in a JsonReadError.
        QTest::newRow("list body") << jsonText("[1,2]") << "parse" << "";
        QTest::newRow("not json") << FakeResponse::text("<html>") << "json" << "";
    }
    void graphQLStatusAndReplyRules()
    {
        QFETCH(FakeResponse, response);
        QFETCH(QString, outcome);
        QFETCH(QString, logLine);
        backend->answerGraphQL("modes", response);
        // Started before the call so that everything the call logs is caught.
        Log::Capture log;
        APIService client = api();
        if (outcome == "ok") {
            QCOMPARE(test::await(client.fetchModes()).size(), size_t(0));
        } else if (outcome.startsWith("http ")) {
            const auto e = failure<APIServiceError>(client.fetchModes());
            // The number follows the five characters of "http ", so "http 500" expects status 500.
            // In the same way, the message follows the eight characters of "graphql ".
            QCOMPARE(e, APIServiceError::httpError(outcome.mid(5).toInt()));
        } else if (outcome.startsWith("graphql ")) {
            QCOMPARE(failure<APIServiceError>(client.fetchModes()), APIServiceError::graphqlError(outcome.mid(8)));
        } else if (outcome == "parse") {
            QCOMPARE(failure<APIServiceError>(client.fetchModes()), APIServiceError::parseError());
        } else {
            // Covers the one outcome left, "json". Only the type of the error is checked, by
            // failure() itself.
            failure<JsonReadError>(client.fetchModes());
        }
        if (!logLine.isEmpty())
            QVERIFY2(log.lines().contains(logLine), qPrintable(log.lines().join('\n')));
        else
            QCOMPARE(log.count("[APIService]"), 0);
        // Holds for every row, not just the two whose answers repeat the token.
        QCOMPARE(log.count("tok-abc"), 0);
    }

    void transportFailuresPassThrough()
    {
        // Installed before the client is used so that its timeout follows the virtual clock;
        // otherwise the test would really wait for it.
        VirtualClock::Installed virtualTime;
        backend->answerGraphQL("modes", FakeResponse::never());
        APIService client = api();
        auto pending = client.fetchModes();
        // The clock must not move before the request has arrived, or the time could pass before
        // the timeout has started to count.
        QTRY_COMPARE(fake->requests("/graphql").size(), 1);
        // Together the two steps make 59.9 + 0.2 = 60.1 virtual seconds. The short real wait
        // between them lets the event loop handle whatever the first step set off.
        virtualTime.clock.advance(59.9);
        QTest::qWait(20);
        virtualTime.clock.advance(0.2);
        const TransportError e = failure<TransportError>(std::move(pending));
        QCOMPARE(e.code, QNetworkReply::TimeoutError);

        // A dropped connection.
        FakeResponse cut = jsonText(R"({"data":{"modes":[]}})");
        // The header promises 500 bytes and the connection closes after 21. What arrived happens
        // to be complete JSON, but a short body must still be a transport error and not an answer.
        cut.headers.append(qMakePair(QByteArray("Content-Length"), QByteArray("500")));
        cut.closeAfterWriting = true;
        backend->answerGraphQL("modes", cut);
        failure<TransportError>(client.fetchModes());

        // Nobody listening.
        APIService closed(QUrl("https://127.0.0.1:9"), &tokens);
        // Port 9 on this machine stands for an address where no server answers.
        failure<TransportError>(closed.fetchModes());
        APIService invalid(QUrl("not a url"), &tokens);
        // The address has no scheme and no host, so the call is refused with an error of its own
        // instead of a transport error.
        QCOMPARE(failure<APIServiceError>(invalid.fetchModes()), APIServiceError::invalidURL());
        QCOMPARE(failure<APIServiceError>(invalid.uploadLocalRecording("a", "b", 1, {}, {})), APIServiceError::invalidURL());
    }

    void redirectsStayOnTheOrigin()
    {
        APIService client = api();
        // To another origin it is not followed: the token stays here.
        FakeService other;
        // The second server is trusted as well, so the refusal is due to the other origin and not
        // to a failed handshake.
        TlsTrust::addCaCertificates(other.caCertificates());
        // It answers every path with a good reply. If the redirect were followed, the call would
        // reach it, and the count at the end would show it.
        other.route("*", "/*", [](const test::FakeRequest&) { return FakeResponse::json(QJsonDocument(QJsonObject{{"data", QJsonObject{}}})); });
        // Status 307 asks the client to repeat the same method and body at the new address, so
        // following it would send the whole request there.
        FakeResponse away = FakeResponse::withStatus(307);
        away.headers.append(qMakePair(QByteArray("Location"), other.baseUrl().toEncoded() + "/graphql"));
        backend->answerGraphQL("modes", away);
        failure<TransportError>(client.fetchModes());
        QCOMPARE(other.requests().size(), 0);
    }

    // Reading is lenient: the rows show what is dropped and how much goes with it. None of them
    // ends in an error.
    void customWordsReading_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QStringList>("words"); // "word:heard1|heard2"
        QTest::newRow("two") << QByteArray(R"({"data":{"customWords":[{"word":"Ada","heardAs":["ada","eyda"]},{"word":"Bo","heardAs":[]}]}})")
                             << QStringList{"Ada:ada|eyda", "Bo:"};
        QTest::newRow("no word dropped") << QByteArray(R"({"data":{"customWords":[{"heardAs":["x"]},{"word":"Bo"}]}})")
                                         << QStringList{"Bo:"};
        // One entry that is not text empties the whole list of spellings, though the word itself
        // stays.
        QTest::newRow("number among spellings") << QByteArray(R"({"data":{"customWords":[{"word":"Ada","heardAs":["a",3]}]}})")
                                                << QStringList{"Ada:"};
        // Blanks and duplicates come through untouched here; tidying the words is the job of
        // CustomWordsStore.
        QTest::newRow("not trimmed or merged") << QByteArray(R"({"data":{"customWords":[{"word":" Ada "},{"word":" Ada "}]}})")
                                               << QStringList{" Ada :", " Ada :"};
        QTest::newRow("missing list") << QByteArray(R"({"data":{}})") << QStringList{};
        QTest::newRow("missing data") << QByteArray(R"({})") << QStringList{};
        // One entry that is not an object loses the whole list, while an object without a word,
        // two rows up from the blanks, loses only itself.
        QTest::newRow("not a list of objects") << QByteArray(R"({"data":{"customWords":[{"word":"a"},1]}})") << QStringList{};
    }
    void customWordsReading()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QStringList, words);
        backend->answerGraphQL("customWords", jsonText(reply));
        APIService client = api();
        QStringList got;
        QSet<QUuid> ids;
        for (const CustomWord& w : test::await(client.fetchCustomWords())) {
            got << w.word + ":" + w.heardAs.join('|');
            ids << w.id;
        }
        QCOMPARE(got, words);
        // The reply holds no ids, so they are made on this side. A set as large as the list shows
        // that no two words share one.
        QCOMPARE(ids.size(), words.size()); // each a fresh id
    }

    // Stricter than the custom words: a wrong mode fails the whole call. A number as the outcome
    // is the expected count, "decode" means a JsonReadError for a bad member, and "parse" means
    // that there was no list of objects to decode.
    void modesAndSettingsDecodeStrictly_data()
    {
        QTest::addColumn<QByteArray>("modes");
        QTest::addColumn<QString>("outcome");
        QTest::newRow("full") << QByteArray(R"([{"id":"1","name":"Email","slug":"e","icon":"i","description":"d"}])") << "1";
        // A missing optional member and one that is null are both read as absent. Of the wrong
        // types, even an optional member is refused, as the row with the numeric slug shows.
        QTest::newRow("optional absent or null") << QByteArray(R"([{"id":"1","name":"Email","slug":null}])") << "1";
        QTest::newRow("without name") << QByteArray(R"([{"id":"1"}])") << "decode";
        QTest::newRow("id a number") << QByteArray(R"([{"id":1,"name":"x"}])") << "decode";
        QTest::newRow("slug a number") << QByteArray(R"([{"id":"1","name":"x","slug":2}])") << "decode";
        QTest::newRow("missing") << QByteArray("null") << "parse";
        QTest::newRow("list with a non-object") << QByteArray(R"([{"id":"1","name":"x"},"y"])") << "parse";
    }
    void modesAndSettingsDecodeStrictly()
    {
        QFETCH(QByteArray, modes);
        QFETCH(QString, outcome);
        // The row's text is put in as it is, without quotes, so the row "missing" sends a JSON
        // null.
        backend->answerGraphQL("modes", jsonText(R"({"data":{"modes":)" + modes + "}}"));
        APIService client = api();
        if (outcome == "decode")
            failure<JsonReadError>(client.fetchModes());
        else if (outcome == "parse")
            QCOMPARE(failure<APIServiceError>(client.fetchModes()), APIServiceError::parseError());
        else
            QCOMPARE(int(test::await(client.fetchModes()).size()), outcome.toInt());
    }

    void userSettings()
    {
        APIService client = api();
        // The absent "cleanRumbles" must come back as no value, not as false, so a caller can tell
        // the two apart.
        backend->answerGraphQL("me", jsonText(R"({"data":{"me":{"filterFillerWords":false,"structuredOutputModeId":"t1"}}})"));
        QCOMPARE(test::await(client.fetchMe()), (UserSettings{false, std::nullopt, QString("t1")}));
        backend->answerGraphQL("me", jsonText(R"({"data":{"me":{"filterFillerWords":true,"cleanRumbles":true}}})"));
        QCOMPARE(test::await(client.fetchMe()), (UserSettings{true, true, std::nullopt}));
        // "filterFillerWords" is the one required member: leaving it out fails the call, and so
        // does a text in place of a boolean.
        backend->answerGraphQL("me", jsonText(R"({"data":{"me":{"cleanRumbles":true}}})"));
        failure<JsonReadError>(client.fetchMe());
        backend->answerGraphQL("me", jsonText(R"({"data":{"me":{"filterFillerWords":"yes"}}})"));
        failure<JsonReadError>(client.fetchMe());
        // A "me" that is no object gives a parse error, while wrong members inside it give a
        // JsonReadError.
        backend->answerGraphQL("me", jsonText(R"({"data":{"me":[]}})"));
        QCOMPARE(failure<APIServiceError>(client.fetchMe()), APIServiceError::parseError());
    }

    void transformText()
    {
        APIService client = api();
        // No answer was set yet, so this is the fake server's default reply.
        QCOMPARE(test::await(client.transformText("a", "b", {}, {})), std::optional<QString>("transformed"));
        // A result that is null or not text means "no text" and is not an error. Only when "data"
        // itself is missing its object, as in the last case, does the call fail.
        backend->answerGraphQL("transformText", jsonText(R"({"data":{"transformText":null}})"));
        QCOMPARE(test::await(client.transformText("a", "b", {}, {})), std::nullopt);
        backend->answerGraphQL("transformText", jsonText(R"({"data":{"transformText":5}})"));
        QCOMPARE(test::await(client.transformText("a", "b", {}, {})), std::nullopt);
        backend->answerGraphQL("transformText", jsonText(R"({"data":null})"));
        QCOMPARE(failure<APIServiceError>(client.transformText("a", "b", {}, {})), APIServiceError::parseError());
    }

    void contactsReading()
    {
        // Of the five entries the first and the fourth remain. The second has an empty number, the
        // third an id that is not text, the fifth no id. A name of the wrong type costs only the
        // name.
        backend->answerGraphQL("contacts", jsonText(R"({"data":{"contacts":[
            {"id":"1","phoneNumber":"+15550001","name":"Ada"},
            {"id":"2","phoneNumber":""},
            {"id":3,"phoneNumber":"+1555"},
            {"id":"4","phoneNumber":"+15550004","name":7},
            {"phoneNumber":"+1"}]}})"));
        APIService client = api();
        const auto contacts = test::await(client.fetchContacts());
        QCOMPARE(contacts.size(), size_t(2));
        QCOMPARE(contacts[0], (APIService::Contact{"1", "+15550001", QString("Ada")}));
        QCOMPARE(contacts[1], (APIService::Contact{"4", "+15550004", std::nullopt}));
        // A missing list reads as no contacts, not as an error.
        backend->answerGraphQL("contacts", jsonText(R"({"data":{}})"));
        QCOMPARE(test::await(client.fetchContacts()).size(), size_t(0));
    }

    // The expected call is written as one line: number, then 1 or 0 for outgoing, missed and open
    // call-back, then the time in milliseconds since 1970.
    void recentCallsReading_data()
    {
        QTest::addColumn<QByteArray>("item");
        QTest::addColumn<QString>("call"); // "number out missed callback epochMs" or "skip"
        QTest::newRow("incoming") << QByteArray(R"({"direction":"inbound","callerNumber":"+1","calleeNumber":"+2","callStatus":"completed","createdAt":"2024-05-01T10:00:00Z"})")
                                  << "+1 0 0 0 1714557600000";
        // The direction is compared without regard to case, and an outgoing call shows the number
        // of the callee instead of the caller.
        QTest::newRow("outgoing capitals") << QByteArray(R"({"direction":"OUTBOUND","callerNumber":"+1","calleeNumber":"+2","createdAt":"2024-05-01T10:00:00.250Z"})")
                                           << "+2 1 0 0 1714557600250";
        // Without a callee the caller's number is used, so the entry is not lost. 12:00 at +02:00
        // is 10:00 UTC, the same instant as in the first row.
        QTest::newRow("outgoing without callee") << QByteArray(R"({"direction":"out","callerNumber":"+1","createdAt":"2024-05-01T12:00:00+02:00"})")
                                                 << "+1 1 0 0 1714557600000";
        // No direction is given, so the call counts as incoming; the status alone makes it missed,
        // whatever its case.
        QTest::newRow("NO-ANSWER is missed") << QByteArray(R"({"callerNumber":"+1","callStatus":"NO-ANSWER","createdAt":"2024-05-01T10:00:00Z"})")
                                             << "+1 0 1 0 1714557600000";
        QTest::newRow("missed direction") << QByteArray(R"({"direction":"missed","callerNumber":"+1","createdAt":"2024-05-01T10:00:00Z"})")
                                          << "+1 0 1 0 1714557600000";
        // The first action does not match, so this fails if only the first entry were looked at.
        QTest::newRow("call back after another status") << QByteArray(R"({"callerNumber":"+1","createdAt":"2024-05-01T10:00:00Z","suggestedActions":[{"kind":"call_back","status":"done"},{"kind":"call_back","status":"suggested"}]})")
                                                        << "+1 0 0 1 1714557600000";
        // The capital S matters: the status of an action is compared exactly, unlike the direction
        // and the call status.
        QTest::newRow("call back done only") << QByteArray(R"({"callerNumber":"+1","createdAt":"2024-05-01T10:00:00Z","suggestedActions":[{"kind":"call_back","status":"Suggested"}]})")
                                             << "+1 0 0 0 1714557600000";
        // From here on the entry has no usable time or no usable number, and it is left out
        // without failing the call.
        QTest::newRow("date without time") << QByteArray(R"({"callerNumber":"+1","createdAt":"2024-05-01"})") << "skip";
        QTest::newRow("no date") << QByteArray(R"({"callerNumber":"+1"})") << "skip";
        QTest::newRow("empty number") << QByteArray(R"({"callerNumber":"","createdAt":"2024-05-01T10:00:00Z"})") << "skip";
        QTest::newRow("number not text") << QByteArray(R"({"callerNumber":5,"createdAt":"2024-05-01T10:00:00Z"})") << "skip";
    }
    void recentCallsReading()
    {
        QFETCH(QByteArray, item);
        QFETCH(QString, call);
        backend->answerGraphQL("recordings", jsonText(R"({"data":{"recordings":{"items":[)" + item + "]}}}"));
        APIService client = api();
        const auto calls = test::await(client.fetchRecentCalls());
        if (call == "skip") {
            QCOMPARE(calls.size(), size_t(0));
            // Returning here keeps the rest from reading the first element of an empty list.
            return;
        }
        QCOMPARE(calls.size(), size_t(1));
        const auto& c = calls[0];
        QCOMPARE(QString("%1 %2 %3 %4 %5").arg(c.number).arg(int(c.outgoing)).arg(int(c.missed)).arg(int(c.openCallBack))
                     .arg(c.createdAt.toMSecsSinceEpoch()),
                 call);
    }

    // A full date, a time and a zone are all needed. The accepted rows with an offset name the
    // same instant in different zones, 10:00 UTC, apart from the largest offset.
    void internetDates_data()
    {
        QTest::addColumn<QString>("text");
        // The dates that are accepted all lie after 1970, so -1 cannot be mistaken for an expected
        // time.
        QTest::addColumn<qint64>("epochMs"); // -1: refused
        QTest::newRow("UTC") << "2024-05-01T10:00:00Z" << qint64(1714557600000);
        QTest::newRow("fractional seconds") << "2024-05-01T10:00:00.250Z" << qint64(1714557600250);
        QTest::newRow("lower-case t and z") << "2024-05-01t10:00:00z" << qint64(1714557600000);
        QTest::newRow("an offset east") << "2024-05-01T12:00:00+02:00" << qint64(1714557600000);
        // West of UTC the offset is added: 04:30 and 5:30 make 10:00 UTC.
        QTest::newRow("an offset west with minutes") << "2024-05-01T04:30:00-05:30" << qint64(1714557600000);
        // 23:59 is 1439 minutes or 86340000 ms, so the instant is 1714471260000, which is 10:01
        // UTC on the day before.
        QTest::newRow("the largest offset") << "2024-05-01T10:00:00+23:59" << qint64(1714557600000 - (23 * 60 + 59) * 60000LL);
        QTest::newRow("minus zero") << "2024-05-01T10:00:00-00:00" << qint64(1714557600000);
        // Hours above 23 and minutes above 59 are refused instead of being carried over into the
        // next hour or day.
        QTest::newRow("an impossible offset") << "2024-05-01T10:00:00+99:99" << qint64(-1);
        QTest::newRow("an offset of 24 hours") << "2024-05-01T10:00:00+24:00" << qint64(-1);
        QTest::newRow("an offset of 60 minutes") << "2024-05-01T10:00:00-05:60" << qint64(-1);
        // The colon is required, although ISO 8601 also knows the short form without it.
        QTest::newRow("an offset without a colon") << "2024-05-01T10:00:00+0200" << qint64(-1);
        QTest::newRow("no zone") << "2024-05-01T10:00:00" << qint64(-1);
        QTest::newRow("a date without a time") << "2024-05-01" << qint64(-1);
        QTest::newRow("month 13") << "2024-13-01T10:00:00Z" << qint64(-1);
        QTest::newRow("hour 25") << "2024-05-01T25:00:00Z" << qint64(-1);
    }
    void internetDates()
    {
        QFETCH(QString, text);
        QFETCH(qint64, epochMs);
        const std::optional<QDateTime> date = APIService::readInternetDate(text);
        if (epochMs < 0) {
            QVERIFY2(!date, qPrintable(date ? date->toString(Qt::ISODateWithMs) : QString()));
            return;
        }
        QVERIFY(date);
        QCOMPARE(date->toMSecsSinceEpoch(), epochMs);
    }

    void phoneStatusReading()
    {
        APIService client = api();
        // With the default reply of the fake server both flags are false.
        QCOMPARE(test::await(client.fetchPhoneStatus()), (APIService::PhoneStatus{false, false}));
        // The text "yes" is not a boolean and reads as false, so a number never passes as verified
        // through a value of the wrong type.
        backend->answerGraphQLData("getMyPhoneStatus", QJsonObject{{"phoneVerified", true}, {"outgoingCallerIdVerified", "yes"}});
        QCOMPARE(test::await(client.fetchPhoneStatus()), (APIService::PhoneStatus{true, false}));
        backend->answerGraphQL("getMyPhoneStatus", jsonText(R"({"data":{}})"));
        QCOMPARE(failure<APIServiceError>(client.fetchPhoneStatus()), APIServiceError::parseError());
    }

    // The rows fix which part of an answer wins: an "error" text beats both the status and a
    // token, then the status decides, and only then is the token looked for.
    void voiceTokenReply_data()
    {
        QTest::addColumn<FakeResponse>("response");
        QTest::addColumn<QString>("outcome");
        QTest::newRow("token") << jsonText(R"({"token":"t1","voice":{"incoming":"a"}})") << "token t1";
        // The token may come under either of two names.
        QTest::newRow("access token") << jsonText(R"({"accessToken":"t2"})") << "token t2";
        QTest::newRow("no token") << jsonText(R"({"other":1})") << "parse";
        QTest::newRow("error on 500") << jsonText(R"({"error":"No phone"})", 500) << "graphql No phone";
        QTest::newRow("error on 200") << jsonText(R"({"error":"No phone","token":"t"})") << "graphql No phone";
        // A body that cannot be read is reported with its status, even when that is 200, and not
        // as a parse error.
        QTest::newRow("200 not json") << FakeResponse::text("oops") << "http 200";
        QTest::newRow("403") << jsonText(R"({"token":"t"})", 403) << "http 403";
    }
    void voiceTokenReply()
    {
        QFETCH(FakeResponse, response);
        QFETCH(QString, outcome);
        backend->answer("POST", "/api/twilio/token", response);
        Log::Capture log;
        APIService client = api();
        if (outcome.startsWith("token ")) {
            const VoiceTokenReply reply = test::await(client.fetchVoiceTokenReply());
            QCOMPARE(reply.token, outcome.mid(6));
        } else if (outcome == "parse") {
            QCOMPARE(failure<APIServiceError>(client.fetchVoiceTokenReply()), APIServiceError::parseError());
        } else if (outcome.startsWith("graphql ")) {
            QCOMPARE(failure<APIServiceError>(client.fetchVoiceTokenReply()), APIServiceError::graphqlError(outcome.mid(8)));
        } else {
            QCOMPARE(failure<APIServiceError>(client.fetchVoiceTokenReply()), APIServiceError::httpError(outcome.mid(5).toInt()));
        }
        // These checks hold for every row: the request looks the same whatever comes back, and
        // none of the outcomes is logged by the client.
        const auto r = fake->requests("/api/twilio/token").first();
        QCOMPARE(r.body, QByteArray("{}"));
        QCOMPARE(r.header("Authorization"), QByteArray("Bearer tok-abc"));
        QCOMPARE(log.count("[APIService]"), 0);
    }

    void localRecordingUpload()
    {
        APIService client = api();
        // The length is given because the audio is binary. Its six bytes are encoded in two groups
        // of three, "RIF" as "UklG" and "F", 1, 2 as "RgEC".
        test::await(client.uploadLocalRecording("raw", "done", 2.5, QString("eng"), QByteArray("RIFF\x01\x02", 6)));
        const auto r = fake->requests("/api/desktop/local-recordings").first();
        QCOMPARE(r.method, QByteArray("POST"));
        QCOMPARE(r.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(r.header("Authorization"), QByteArray("Bearer tok-abc"));
        const QJsonObject body = r.json().object();
        QCOMPARE(body.value("rawTranscript").toString(), QString("raw"));
        QCOMPARE(body.value("processedText").toString(), QString("done"));
        QCOMPARE(body.value("durationSeconds").toDouble(), 2.5);
        QCOMPARE(body.value("platform").toString(), QString("macos"));
        QCOMPARE(body.value("languageCode").toString(), QString("eng"));
        QCOMPARE(body.value("audioWavBase64").toString(), QString("UklGRgEC"));

        // Values that are not given must be left out of the body, not sent as null or as empty
        // text.
        test::await(client.uploadLocalRecording("raw", "done", 1, std::nullopt, std::nullopt));
        const QJsonObject bare = fake->requests("/api/desktop/local-recordings").last().json().object();
        QVERIFY(!bare.contains("languageCode"));
        QVERIFY(!bare.contains("audioWavBase64"));
    }

    // Even other success codes are failures here, which differs from the meeting upload. `logged`
    // is the text expected after the status in the log line.
    void localRecordingUploadAcceptsOnly200_data()
    {
        QTest::addColumn<FakeResponse>("response");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("logged");
        QTest::newRow("201") << FakeResponse::text("created", 201) << 201 << "created";
        QTest::newRow("204") << FakeResponse::withStatus(204) << 204 << "";
        // 250 characters are sent and 200 are logged, so a long error page cannot fill the log.
        QTest::newRow("500 long body") << FakeResponse::text(QByteArray(250, 'e'), 500) << 500 << QString(200, 'e');
        // Here unreadable bytes are logged as nothing, whereas the GraphQL calls put "Unknown
        // error" in their place.
        QTest::newRow("413 not utf-8") << FakeResponse::text("\xff\xfe", 413) << 413 << "";
    }
    void localRecordingUploadAcceptsOnly200()
    {
        QFETCH(FakeResponse, response);
        QFETCH(int, status);
        QFETCH(QString, logged);
        backend->answer("POST", "/api/desktop/local-recordings", response);
        Log::Capture log;
        APIService client = api();
        QCOMPARE(failure<APIServiceError>(client.uploadLocalRecording("a", "b", 1, {}, {})), APIServiceError::httpError(status));
        QVERIFY2(log.lines().contains(QString("[APIService] Local recording upload answered %1: %2").arg(status).arg(logged)),
                 qPrintable(log.lines().join('\n')));
    }

    // Meetings and calls

    void meetingUploadTicket()
    {
        APIService client = api();
        backend->answerGraphQLData("startMeetingUpload", QJsonObject{{"uploadUrl", "https://u/x"}, {"audioKey", "k1"}});
        QCOMPARE(test::await(client.startMeetingUpload()), (APIService::MeetingUploadTicket{"https://u/x", "k1"}));
        QCOMPARE(backend->graphQLBodies().last().value("query").toString(),
                 QString("mutation { startMeetingUpload { uploadUrl audioKey } }"));
        // Both parts of the ticket are needed: without the key the uploaded audio could not be
        // named when the meeting is finalised, so half a ticket is an error.
        backend->answerGraphQLData("startMeetingUpload", QJsonObject{{"uploadUrl", "https://u/x"}});
        QCOMPARE(failure<APIServiceError>(client.startMeetingUpload()), APIServiceError::parseError());
    }

    // Any of the two success codes will do here, since the file goes to a storage server and not
    // to the account's own.
    void meetingAudioIsStreamedWithoutTheToken_data()
    {
        QTest::addColumn<FakeResponse>("answer");
        QTest::addColumn<int>("status"); // 0 for success
        QTest::newRow("200") << FakeResponse::withStatus(200) << 0;
        QTest::newRow("204") << FakeResponse::withStatus(204) << 0;
        QTest::newRow("403") << FakeResponse::text("denied", 403) << 403;
    }
    void meetingAudioIsStreamedWithoutTheToken()
    {
        QFETCH(FakeResponse, answer);
        QFETCH(int, status);
        // The issued address is another host.
        FakeService storage;
        TlsTrust::addCaCertificates(storage.caCertificates());
        // The answer is captured by value, so the route keeps its own copy and does not depend on
        // the row's variable.
        storage.route("PUT", "/bucket/*", [answer](const test::FakeRequest&) { return answer; });
        QTemporaryFile file;
        QVERIFY(file.open());
        // Six MiB that are left unset here and then filled completely by the loop. A body of this
        // size arrives in many pieces, which is what the comparison below is about.
        QByteArray audio(6 * 1024 * 1024, Qt::Uninitialized);
        // The first term alone repeats every 256 bytes, so all blocks of 4096 would look alike.
        // Adding the block number shifts each block by one, and a lost or swapped block becomes
        // visible.
        for (int i = 0; i < audio.size(); ++i)
            audio[i] = char(i * 7 + i / 4096);
        file.write(audio);
        // The upload opens the file by its name, so bytes still in this object's buffer would be
        // missing from what it reads.
        file.flush();
        Log::Capture log;
        APIService client = api();
        // The address carries a query, as an issued address may, and is passed on as one piece.
        const QString address = storage.baseUrl().toString() + "/bucket/rec.m4a?sig=abc";
        if (status == 0) {
            test::await(client.uploadMeetingAudio(file.fileName(), address));
        } else {
            QCOMPARE(failure<APIServiceError>(client.uploadMeetingAudio(file.fileName(), address)), APIServiceError::httpError(status));
            QVERIFY(log.lines().contains("[APIService] Meeting upload answered 403: denied"));
        }
        const auto r = storage.requests().first();
        QCOMPARE(r.method, QByteArray("PUT"));
        QCOMPARE(r.header("Content-Type"), QByteArray("audio/mp4"));
        // A token is stored at this point, so its absence shows that it is held back deliberately:
        // it belongs to the account's server, and this request goes to another host.
        QVERIFY(!r.hasHeader("Authorization"));
        // The sizes are compared first, because a wrong size says more in a failure message than a
        // plain "not equal" for the whole content.
        QCOMPARE(r.body.size(), audio.size());
        QVERIFY(r.body == audio);
        QCOMPARE(fake->requests().size(), 0);
    }

    void meetingAudioRefusals()
    {
        APIService client = api();
        // Both arguments are bad. The address is reported, so it is checked before the file is
        // opened.
        QCOMPARE(failure<APIServiceError>(client.uploadMeetingAudio("/nonexistent", "not a url")), APIServiceError::invalidURL());
        // Now the address is good and the file is missing, which ends as a transport error before
        // anything is sent; the count below stays at zero.
        failure<TransportError>(client.uploadMeetingAudio("/nonexistent/file.m4a", fake->baseUrl().toString() + "/x"));
        QCOMPARE(fake->requests().size(), 0);
    }

    void finalizeMeeting()
    {
        APIService client = api();
        // The reply is the id of the new recording as a bare text, not an object.
        backend->answerGraphQLData("finalizeMeeting", "rec-9");
        // An empty title is treated like none and is left out of the input, as the comparison with
        // just two members shows.
        QCOMPARE(test::await(client.finalizeMeeting("k1", 61.5, QString(""), std::nullopt, std::nullopt, std::nullopt)), QString("rec-9"));
        QJsonObject body = backend->graphQLBodies().last();
        QCOMPARE(body.value("query").toString(),
                 QString("mutation FinalizeMeeting($input: FinalizeMeetingInput!) { finalizeMeeting(input: $input) }"));
        QCOMPARE(body.value("variables").toObject().value("input").toObject(), (QJsonObject{{"audioKey", "k1"}, {"durationSeconds", 61.5}}));
        // An empty conference room, unlike an empty title, is sent as it is.
        test::await(client.finalizeMeeting("k1", 2, QString("Standup"), QString(""), 12.5, QString("mic_system")));
        body = backend->graphQLBodies().last();
        QCOMPARE(body.value("variables").toObject().value("input").toObject(),
                 (QJsonObject{{"audioKey", "k1"}, {"durationSeconds", 2}, {"title", "Standup"}, {"conferenceRoom", ""},
                              {"escalatedAtSeconds", 12.5}, {"trackLayout", "mic_system"}}));
        // Without an id there is nothing to return, so null is an error here and not an empty
        // result.
        backend->answerGraphQL("finalizeMeeting", FakeResponse::json(QJsonDocument::fromJson(R"({"data":{"finalizeMeeting":null}})")));
        QCOMPARE(failure<APIServiceError>(client.finalizeMeeting("k", 1, {}, {}, {}, {})), APIServiceError::parseError());
        backend->answerGraphQL("finalizeMeeting", jsonText(R"({"errors":[{"message":"Meeting too short"}]})"));
        QCOMPARE(failure<APIServiceError>(client.finalizeMeeting("k", 1, {}, {}, {}, {})),
                 APIServiceError::graphqlError("Meeting too short"));
    }

    void meetingSessionsAndParticipants()
    {
        APIService client = api();
        // Absent answers read as false, not as errors.
        backend->answerGraphQL("startMeetingSession", jsonText(R"({"data":{}})"));
        QCOMPARE(test::await(client.startMeetingSession("room-1")), false);
        // Only a real JSON true counts as yes. Further down the text "yes" reads as false.
        backend->answerGraphQLData("startMeetingSession", true);
        QCOMPARE(test::await(client.startMeetingSession("room-1")), true);
        // An error that the server names still reaches the caller; only a missing answer is taken
        // as "no".
        backend->answerGraphQL("startMeetingSession", jsonText(R"({"errors":[{"message":"busy"}]})"));
        QCOMPARE(failure<APIServiceError>(client.startMeetingSession("room-1")), APIServiceError::graphqlError("busy"));

        // Heartbeat and end swallow every error, even a dead network.
        backend->answerGraphQL("heartbeatMeetingSession", FakeResponse::withStatus(500));
        // There is no result to compare. Awaiting a failed task would throw, so the test passes
        // just by getting past these lines.
        test::await(client.heartbeatMeetingSession("room-1"));
        APIService offline(QUrl("https://127.0.0.1:9"), &tokens);
        test::await(offline.endMeetingSession("room-1"));
        test::await(offline.heartbeatMeetingSession("room-1"));

        backend->answerGraphQLData("removeMeetingParticipant", true);
        QCOMPARE(test::await(client.removeMeetingParticipant("room-1", "CA1")), true);
        // Calls about a meeting name it by "room", calls about a phone call by "callSid". The
        // variables are checked because the two families are otherwise easily confused.
        QCOMPARE(backend->graphQLBodies().last().value("variables").toObject(),
                 (QJsonObject{{"room", "room-1"}, {"participantCallSid", "CA1"}}));
        backend->answerGraphQL("addCallParticipant", jsonText(R"({"data":{"addCallParticipant":"yes"}})"));
        QCOMPARE(test::await(client.addCallParticipant("CA0", "+1555")), false);
        QCOMPARE(backend->graphQLBodies().last().value("variables").toObject(),
                 (QJsonObject{{"callSid", "CA0"}, {"phoneNumber", "+1555"}}));
        backend->answerGraphQLData("addMeetingParticipant", true);
        QCOMPARE(test::await(client.addMeetingParticipant("room-1", "+1555")), true);
        backend->answerGraphQLData("removeCallParticipant", true);
        QCOMPARE(test::await(client.removeCallParticipant("CA0", "CA2")), true);
        QCOMPARE(backend->graphQLBodies().last().value("query").toString(),
                 QString("mutation R($callSid: String!, $participantCallSid: String!) { removeCallParticipant(callSid: "
                         "$callSid, participantCallSid: $participantCallSid) }"));

        // The first entry stays despite its empty phone number, which would drop a contact. The
        // second has no status and is left out. The third loses only its name, which is not text.
        backend->answerGraphQL("meetingParticipants", jsonText(R"({"data":{"meetingParticipants":[
            {"callSid":"CA1","phoneNumber":"","status":"in-progress","contactName":"Ada"},
            {"callSid":"CA2","phoneNumber":"+1"},
            {"callSid":"CA3","phoneNumber":"+2","status":"ringing","contactName":5}]}})"));
        const auto people = test::await(client.meetingParticipants("room-1"));
        QCOMPARE(people.size(), size_t(2));
        // The name comes before the status in the type, while the reply lists them the other way
        // round.
        QCOMPARE(people[0], (APIService::MeetingParticipant{"CA1", "", QString("Ada"), "in-progress"}));
        QCOMPARE(people[1], (APIService::MeetingParticipant{"CA3", "+2", std::nullopt, "ringing"}));
        QCOMPARE(backend->graphQLBodies().last().value("variables").toObject(), (QJsonObject{{"room", "room-1"}}));
        backend->answerGraphQL("callParticipants", jsonText(R"({"data":{}})"));
        QCOMPARE(test::await(client.callParticipants("CA0")).size(), size_t(0));
        QCOMPARE(backend->graphQLBodies().last().value("query").toString(),
                 QString("query P($callSid: String!) { callParticipants(callSid: $callSid) { callSid phoneNumber contactName status } }"));
    }

    // The custom-words store

    void customWordsReadAtCreation_data()
    {
        // Unlike the recording history, the word list is read whole or not at all: a single bad
        // record gives an empty list and a copy of the stored value.
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<bool>("asText"); // stored as a text value instead of data
        QTest::addColumn<QStringList>("words");
        QTest::addColumn<bool>("keptAside");
        QTest::newRow("list") << QByteArray(R"([{"word":"Ada","heardAs":["ada"]},{"word":"Bo","heardAs":[]}])") << false << QStringList{"Ada", "Bo"} << false;
        QTest::newRow("a record without heardAs fails the list") << QByteArray(R"([{"word":"Ada","heardAs":[]},{"word":"Bo"}])") << false << QStringList{} << true;
        QTest::newRow("not json") << QByteArray("{{") << false << QStringList{} << true;
        QTest::newRow("cut short") << QByteArray("[{\"word\":\"Ada\",\"heardAs\":[\"ad") << false << QStringList{} << true;
        QTest::newRow("invalid UTF-8") << QByteArray("[{\"word\":\"\xff\xfe\",\"heardAs\":[]}]") << false << QStringList{} << true;
        QTest::newRow("a number for a word") << QByteArray(R"([{"word":7,"heardAs":[]}])") << false << QStringList{} << true;
        // The text itself is a good list, but words are accepted only when stored as data.
        QTest::newRow("a text instead of data") << QByteArray(R"([{"word":"Ada","heardAs":[]}])") << true << QStringList{} << true;
    }
    void customWordsReadAtCreation()
    {
        QFETCH(QByteArray, stored);
        QFETCH(bool, asText);
        QFETCH(QStringList, words);
        QFETCH(bool, keptAside);
        if (asText)
            DefaultsStore::standard().setString("customWords", QString::fromUtf8(stored));
        else
            DefaultsStore::standard().setData("customWords", stored);
        const QDir folder = QFileInfo(DefaultsStore::standard().filePath()).dir();
        const QStringList filter{"defaults.json.customWords.unreadable-*"};
        // Removes copies left by earlier rows, so that the count below is about this one.
        for (const QString& old : folder.entryList(filter, QDir::Files))
            QFile::remove(folder.filePath(old));
        // The stored words are read while the store is being created, so the capture has to begin
        // before that.
        Log::Capture log;
        // The first function tells the store whether someone is signed in, the second where the
        // server is. Answering false keeps all changes on this computer.
        CustomWordsStore store([] { return false; }, [this] { return fake->baseUrl(); });
        QStringList got;
        for (const CustomWord& w : store.words.get())
            got << w.word;
        QCOMPARE(got, words);
        // Trouble with the local copy is not a sync error; that message is kept for the account.
        QCOMPARE(store.syncError.get(), std::nullopt);
        // Unreadable words are said and kept, not silently replaced by the next list.
        const QStringList copies = folder.entryList(filter, QDir::Files);
        QCOMPARE(copies.size(), keptAside ? 1 : 0);
        // The rest needs a copy to look at, and taking the first entry of an empty list would not
        // be valid.
        if (!keptAside)
            return;
        QVERIFY(log.contains("[CustomWords] The stored words could not be read; kept them as "
                             + folder.filePath(copies.first()) + " and started with none"));
        // Adding a word writes the list over the unreadable value. The copy is read only
        // afterwards, to show that this write did not touch it.
        store.add("Next", "");
        QFile copy(folder.filePath(copies.first()));
        QVERIFY(copy.open(QIODevice::ReadOnly));
        const QByteArray kept = copy.readAll();
        QVERIFY2(asText ? kept.contains("customWords") : kept == stored, kept.constData());
    }

    void customWordsChangesAndNormalising()
    {
        int normalisations = 0;
        // A simple rule that counts its calls: it trims the words and keeps the first of those
        // that differ only in case. The normaliser is shared by all stores, so it is put back to
        // the default at the end.
        CustomWordsStore::setNormalizer([&](const std::vector<CustomWord>& list) {
            ++normalisations;
            std::vector<CustomWord> kept;
            for (CustomWord w : list) {
                w.word = w.word.trimmed();
                if (std::none_of(kept.begin(), kept.end(), [&](const CustomWord& k) { return k.word.compare(w.word, Qt::CaseInsensitive) == 0; }))
                    kept.push_back(w);
            }
            return kept;
        });
        CustomWordsStore store([] { return false; }, [this] { return fake->baseUrl(); });
        // Commas separate the spellings and the empty piece between two commas is dropped. One add
        // means one run of the normaliser.
        store.add(" iPhone ", "eye phone,,i phone");
        QCOMPARE(normalisations, 1);
        QCOMPARE(store.words.get().size(), size_t(1));
        QCOMPARE(store.words.get()[0].word, QString("iPhone"));
        QCOMPARE(store.words.get()[0].heardAs, (QStringList{"eye phone", "i phone"}));
        // The new entry comes after "iPhone", so it is the one that goes, and its spelling "x"
        // goes with it instead of being merged.
        store.add("iphone", "x"); // the later duplicate goes
        QCOMPARE(store.words.get().size(), size_t(1));

        // learn() finds the word regardless of case, takes over the new way of writing it and
        // appends the spelling at the end.
        store.learn("IPHONE", "ai phone");
        QCOMPARE(store.words.get()[0].word, QString("IPHONE"));
        QCOMPARE(store.words.get()[0].heardAs, (QStringList{"eye phone", "i phone", "ai phone"}));
        store.learn("iphone", "EYE PHONE"); // known spelling: only the word changes
        QCOMPARE(store.words.get()[0].heardAs.size(), 3);
        // Three spellings plus three make six. Only five are kept, so the oldest, "eye phone",
        // drops out.
        for (const char* s : {"a", "b", "c"})
            store.learn("iphone", s);
        QCOMPARE(store.words.get()[0].heardAs, (QStringList{"i phone", "ai phone", "a", "b", "c"})); // the last five
        // For a known word the text is taken as a single spelling; only a word that is not yet in
        // the list goes through add() and is split.
        store.learn("Bo", "b1,b2"); // new: through add, so the comma splits
        QCOMPARE(store.words.get()[1].heardAs, (QStringList{"b1", "b2"}));
        const int before = normalisations;
        store.remove(store.words.get()[0]);
        QCOMPARE(normalisations, before); // removing does not normalise
        QCOMPARE(store.words.get().size(), size_t(1));
        // Reads the settings directly, to show that the removal was written and not just made in
        // memory.
        const auto stored = CustomWordsStore::decode(*DefaultsStore::standard().data("customWords"));
        QCOMPARE(stored->size(), size_t(1));
        QCOMPARE(stored->front().word, QString("Bo"));
        QCOMPARE(QJsonDocument::fromJson(*DefaultsStore::standard().data("customWords")).array().first().toObject().keys(),
                 (QStringList{"heardAs", "word"})); // the id is never stored
        // Signed out: nothing went to the account.
        QCOMPARE(fake->requests().size(), 0);
        CustomWordsStore::setNormalizer({});
    }

    void customWordsUseTheTextCoreRules()
    {
        CustomWordsStore::setNormalizer({}); // the default
        CustomWordsStore store([] { return false; }, [this] { return fake->baseUrl(); });
        // Runs of blanks inside the word become one. Of the three pieces, " new york" is the word
        // itself in another case and is dropped, the empty one too, and "newyork" is left after
        // trimming.
        store.add("  New   York ", " new york,,newyork ");
        QCOMPARE(store.words.get().size(), size_t(1));
        QCOMPARE(store.words.get()[0].word, QString("New York"));
        QCOMPARE(store.words.get()[0].heardAs, QStringList{"newyork"});
    }

    void customWordsSaveAfterTheLastChange()
    {
        // Comes before the store, whose waiting time before a save is then under the control of
        // the test.
        VirtualClock::Installed time;
        SessionTokenStore::install(&tokens); // the store's own client reads the process's session
        // Declared before the store and so run after the store is gone. It also runs when a check
        // fails and returns early, so the session is not left installed.
        auto restore = qScopeGuard([] { SessionTokenStore::install(nullptr); });
        CustomWordsStore store([] { return true; }, [this] { return fake->baseUrl(); });
        Log::Capture log;
        // The three changes come at 0, 0.1 and 0.2 seconds, and each starts the wait anew. At
        // 0.59, which is 0.39 after the last, nothing has been sent; at 0.61 the save goes out.
        store.add("one", "");
        time.clock.advance(0.1);
        store.add("two", "");
        time.clock.advance(0.1);
        store.add("three", "3");
        time.clock.advance(0.39);
        // Gives a request sent too early the real time it needs to arrive, so the zero below means
        // something.
        QTest::qWait(30);
        QCOMPARE(fake->requests("/graphql").size(), 0);
        time.clock.advance(0.02);
        QTRY_VERIFY(log.contains("[CustomWords] Saved 3 to the account"));
        QCOMPARE(fake->requests("/graphql").size(), 1);
        // The single request carries the whole list as it stands after the last change, not three
        // separate changes.
        QCOMPARE(QJsonDocument(backend->graphQLBodies().first().value("variables").toObject()).toJson(QJsonDocument::Compact),
                 QByteArray(R"({"words":[{"heardAs":[],"word":"one"},{"heardAs":[],"word":"two"},{"heardAs":["3"],"word":"three"}]})"));
        QCOMPARE(fake->requests("/graphql").first().header("Authorization"), QByteArray("Bearer tok-abc"));
        QCOMPARE(store.syncError.get(), std::nullopt);

        // A failed save keeps the list here and says so.
        backend->answerGraphQL("setCustomWords", FakeResponse::withStatus(500));
        store.learn("one", "uno");
        // Half a second is past the waiting time, so one step is enough to start the save.
        time.clock.advance(0.5);
        QTRY_VERIFY(log.contains("[CustomWords] Save failed: "));
        QCOMPARE(store.syncError.get(), std::optional<QString>("Not saved to your account. It will be used on this computer."));
        // The new spelling stays in the list although the account did not take it.
        QCOMPARE(store.words.get()[0].heardAs, QStringList{"uno"});
        // A later successful save clears the message.
        backend->answerGraphQLData("setCustomWords", QJsonArray{});
        // Removing a word leads to a save like any other change, and that is what clears the
        // message.
        store.remove(store.words.get()[2]);
        time.clock.advance(0.5);
        QTRY_COMPARE(store.syncError.get(), std::nullopt);
    }

    void customWordsRefreshFromTheAccount()
    {
        // Captured by reference, so the store sees the change from signed out to signed in that is
        // made further down.
        bool signedIn = false;
        CustomWordsStore store([&] { return signedIn; }, [this] { return fake->baseUrl(); });
        store.add("local", "");
        APIService client = api();
        Log::Capture log;
        store.refreshFromAccount(&client); // signed out: nothing
        store.refreshFromAccount(nullptr);
        // Both calls above must send nothing while signed out. The wait gives a wrong request time
        // to show up before the count.
        QTest::qWait(30);
        QCOMPARE(fake->requests().size(), 0);

        signedIn = true;
        // Two equal words with extra blanks: the normaliser would tidy and merge them, so they
        // reveal whether it was run on the answer.
        backend->answerGraphQLData("customWords", QJsonArray{QJsonObject{{"word", " raw  word "}, {"heardAs", QJsonArray{"x"}}},
                                                             QJsonObject{{"word", " raw  word "}}});
        store.refreshFromAccount(&client);
        QTRY_VERIFY(log.contains("[CustomWords] Loaded 2 from the account"));
        QCOMPARE(store.words.get().size(), size_t(2)); // as received, not normalised or merged
        QCOMPARE(store.words.get()[0].word, QString(" raw  word "));
        // The word "local" is gone: the account's list replaces the one here, in the settings as
        // well as in memory.
        QCOMPARE(CustomWordsStore::decode(*DefaultsStore::standard().data("customWords"))->size(), size_t(2));
        QCOMPARE(fake->requests("/graphql").size(), 1); // no save follows a refresh

        // A failed load sets the message but leaves the words alone, so being offline does not
        // cost the user the list.
        backend->answerGraphQL("customWords", FakeResponse::withStatus(502));
        store.refreshFromAccount(&client);
        QTRY_VERIFY(log.contains("[CustomWords] Load failed: "));
        QCOMPARE(store.syncError.get(), std::optional<QString>("Could not load your words from the account."));
        QCOMPARE(store.words.get().size(), size_t(2));

        // An empty list that was received properly is a real answer, unlike the failure before it:
        // it clears the words here, the stored copy and the message.
        backend->answerGraphQLData("customWords", QJsonArray{});
        store.refreshFromAccount(&client);
        QTRY_VERIFY(log.contains("[CustomWords] Loaded 0 from the account"));
        QVERIFY(store.words.get().empty());
        QCOMPARE(store.syncError.get(), std::nullopt);
        QCOMPARE(CustomWordsStore::decode(*DefaultsStore::standard().data("customWords"))->size(), size_t(0));
    }

    // The update check

    void updateCheck_data()
    {
        // "<kept>" in the last column means that the cached result must stay as the test set it.
        // An answer ending in "*" is compared only up to that point.
        QTest::addColumn<QString>("running");
        QTest::addColumn<FakeResponse>("response");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("cachedType");
        const auto version = [](const char* latest, const char* minimum) {
            return FakeResponse::json(QJsonDocument(QJsonObject{
                {"macos", QJsonObject{{"latest", latest}, {"minimum", minimum}, {"downloadUrl", "https://d/x"}}}}));
        };
        // "1.2" is read as 1.2.0, so it equals the latest version and no update is offered.
        QTest::newRow("missing places are 0") << "1.2" << version("1.2.0", "1.0") << "upToDate" << "upToDate";
        QTest::newRow("numbers, not text") << "1.9" << version("1.10", "1.0") << "available 1.10" << "updateAvailable";
        // The piece "0b1" is not a number and is dropped, which leaves 2, and that equals 2.0.
        QTest::newRow("letters dropped") << "2.0" << version("2.0b1", "1.0") << "upToDate" << "upToDate";
        // 1.4 is below the minimum of 1.5, so the update is required, but the version named to the
        // user is the latest one, 1.8.
        QTest::newRow("required names the latest") << "1.4" << version("1.8", "1.5") << "required 1.8" << "updateRequired";
        // The running version reads as 0.0.0. That equals the minimum of 0, so the update is
        // offered and not required.
        QTest::newRow("no version is 0.0.0") << "" << version("0.0.1", "0") << "available 0.0.1" << "updateAvailable";
        QTest::newRow("503") << "1.0" << FakeResponse::withStatus(503) << "error Server error" << "<kept>";
        QTest::newRow("no downloadUrl")
            << "1.0" << FakeResponse::json(QJsonDocument(QJsonObject{{"macos", QJsonObject{{"latest", "2"}, {"minimum", "1"}}}}))
            << "error The version answer is missing \"downloadUrl\"." << "<kept>";
        // The rest of the message describes the parse error, and the test does not depend on its
        // wording.
        QTest::newRow("not json") << "1.0" << FakeResponse::text("<html>") << "error*" << "<kept>";
    }
    void updateCheck()
    {
        QFETCH(QString, running);
        QFETCH(FakeResponse, response);
        QFETCH(QString, answer);
        QFETCH(QString, cachedType);
        // With the clock under control, the stored time of the check can be compared exactly with
        // now().
        VirtualClock::Installed virtualTime;
        backend->answer("GET", "/api/version", response);
        DefaultsStore& defaults = DefaultsStore::standard();
        // Older results are put in place first. Without them neither keeping them after an error
        // nor removing the version could be told from never having had one.
        defaults.setString(UpdateService::cachedTypeKey, "updateAvailable");
        defaults.setString(UpdateService::cachedVersionKey, "old");
        UpdateService service(fake->baseUrl());
        service.currentVersion = running;
        Log::Capture log;
        const UpdateStatus status = test::await(service.checkForUpdates());
        QString got;
        if (auto a = std::get_if<UpdateStatus::UpdateAvailable>(&status.value))
            got = "available " + a->version;
        else if (auto r = std::get_if<UpdateStatus::UpdateRequired>(&status.value))
            got = "required " + r->version;
        else if (auto e = std::get_if<UpdateStatus::Error>(&status.value))
            got = "error " + e->message;
        else
            got = "upToDate";
        // For "error*" only the start is compared, without the star itself.
        if (answer.endsWith('*'))
            QVERIFY2(got.startsWith(answer.chopped(1)), qPrintable(got));
        else
            QCOMPARE(got, answer);
        // The time is recorded for failed checks as well, not just for successful ones.
        QCOMPARE(defaults.doubleValue(UpdateService::lastCheckKey), virtualTime.clock.now());
        QCOMPARE(defaults.string(UpdateService::cachedTypeKey).value_or(""),
                 cachedType == "<kept>" ? QString("updateAvailable") : cachedType);
        // When there is no update, the version cached earlier must go, or it would still name one.
        if (cachedType == "upToDate")
            QVERIFY(!defaults.contains(UpdateService::cachedVersionKey));
        if (cachedType == "updateRequired" || cachedType == "updateAvailable")
            QCOMPARE(defaults.string(UpdateService::cachedUrlKey).value_or(""), QString("https://d/x"));
        // Only decoding failures are logged, not statuses.
        QCOMPARE(log.count("[UpdateService] Check failed: "), answer.startsWith("error") && !answer.contains("Server") ? 1 : 0);
        const auto request = fake->requests("/api/version").first();
        QCOMPARE(request.method, QByteArray("GET"));
        // A token is stored at this point, yet the version is asked for without it.
        QVERIFY(!request.hasHeader("Authorization"));
    }

    void updateCheckTransportFailure()
    {
        UpdateService service(QUrl("https://127.0.0.1:9"));
        Log::Capture log;
        // The failure comes back as a status and is not thrown, so failure() is not used here;
        // awaiting must simply succeed.
        const UpdateStatus status = test::await(service.checkForUpdates());
        QVERIFY(std::holds_alternative<UpdateStatus::Error>(status.value));
        QCOMPARE(log.count("[UpdateService] Check failed: "), 1);
        // A bad address also comes back as an error status, with a fixed text.
        UpdateService invalid(QUrl("nonsense"));
        QCOMPARE(test::await(invalid.checkForUpdates()), (UpdateStatus{UpdateStatus::Error{"Invalid URL"}}));
    }

    // A version is split at the dots and compared number by number, with missing places counting
    // as 0. A piece that is not a whole number is dropped, so the pieces after it move up.
    void versionComparison_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("order");
        QTest::newRow("equal") << "1.2.3" << "1.2.3" << 0;
        QTest::newRow("numeric") << "1.9" << "1.10" << -1;
        QTest::newRow("missing places") << "1.2" << "1.2.0" << 0;
        // "x" disappears and 3 moves up into its place, which leaves 1.3.
        QTest::newRow("inner letters drop the piece") << "1.x.3" << "1.3" << 0;
        QTest::newRow("2.0b1 reads as 2") << "2.0" << "2.0b1" << 0;
        QTest::newRow("empty pieces dropped") << "1..2." << "1.2" << 0;
        // A sign at the front of a piece belongs to the number: 1 and -1 against 1 and a missing
        // 0, so the first version is older.
        QTest::newRow("signs") << "+1.-1" << "1" << -1;
        // "2-3" as a whole is not a number, so the piece is dropped and only 1 is left.
        QTest::newRow("inner sign dropped") << "1.2-3" << "1" << 0;
        // The second piece does not fit into the integer type, and it is dropped like text instead
        // of being cut down to some other number.
        QTest::newRow("too large dropped") << "1.99999999999999999999" << "1" << 0;
        QTest::newRow("two empty") << "" << "" << 0;
        QTest::newRow("newer") << "2.0" << "1.99.99" << 1;
    }
    void versionComparison()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, order);
        QCOMPARE(UpdateService::compareVersions(a, b), order);
        // Swapping the sides must flip the sign, so each row checks both directions and the result
        // is exactly -1, 0 or 1.
        QCOMPARE(UpdateService::compareVersions(b, a), -order);
    }

    void redactionRemovesQueryValues()
    {
        const QUrl url("https://127.0.0.1:4/v1beta/models/m:generateContent?key=sk-SECRET&alt=x");
        // The names stay so that the address can still be recognised, and every value goes, even
        // the harmless one of "alt", so there is no list of secret names to keep up to date.
        QCOMPARE(Http::redacted(url), QString("https://127.0.0.1:4/v1beta/models/m:generateContent?key=REDACTED&alt=REDACTED"));
        // Network errors often quote the full address inside a sentence, so the text around it
        // must be handled as well as the address alone.
        const QString text = Http::redactAddress("Error transferring " + url.toString() + " - server replied", url);
        QVERIFY(!text.contains("sk-SECRET"));
        QVERIFY(text.contains("key=REDACTED"));
    }
};

// A second main function, so this file is built into a test program of its own, apart from the one
// for the account storage.
QTEST_GUILESS_MAIN(BackendClientTest)
#include "BackendClientTest.moc"
