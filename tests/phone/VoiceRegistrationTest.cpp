// The device id, the description of this computer and the registration client against a
// loopback fake of the service.

#include "fakes/FakeService.h"
#include "foundation/DefaultsStore.h"
#include "foundation/Log.h"
#include "foundation/TlsTrust.h"
#include "phone/VoiceRegistration.h"
#include "support/AwaitTask.h"
#include "support/TestEnv.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace talvenor;
using test::FakeRequest;
using test::FakeResponse;
using test::FakeService;

namespace {

// The canonical form is 36 lower-case characters with hyphens. The client is built with this id,
// the fake reply repeats it, and the invalid ids below are derived from it.
const QString deviceA = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");

// Both parameters are pasted in as raw JSON, so a row can put null, a number or a text where an
// object or a boolean belongs. The default grant refreshes at 1500, before it expires at 2000.
QByteArray validReply(const QByteArray& presence = "{\"ticket\":\"tk\",\"signal\":\"wss://sig.example/x\",\"expiresAt\":2000,\"refreshAt\":1500}",
                      const QByteArray& receive = "true")
{
    return "{\"bindingId\":\"b1\",\"deviceId\":\"" + deviceA.toUtf8() + "\",\"platform\":\"macos\",\"receiveCalls\":" + receive
        + ",\"refreshedAt\":\"r\",\"expiresAt\":\"e\",\"presence\":" + presence + "}";
}

// Turns the expected exception into a value that can be compared. Other exception types pass
// through, and a request that succeeds ends the whole run at qFatal, which is why no return
// follows it.
VoiceRegistrationError failure(QCoro::Task<VoiceRegistrationReply> task)
{
    try {
        test::await(std::move(task));
    } catch (const VoiceRegistrationError& e) {
        return e;
    }
    qFatal("the request did not fail");
}

} // namespace

// Qt needs this to carry the type in a test data column. It has to stand outside any namespace and
// ahead of the first addColumn that uses the type.
Q_DECLARE_METATYPE(talvenor::test::FakeResponse)

class VoiceRegistrationTest : public QObject {
    Q_OBJECT
    test::TestEnv env;
    // Made anew by init() for each test run and destroyed in cleanup(), so recorded requests do
    // not carry over from one row to the next.
    std::unique_ptr<FakeService> fake;
    // The client asks for this through a callback, so a test can change it after the client
    // exists; resetting it plays the part of signing out.
    std::optional<QString> token = QStringLiteral("sess-1");
    FakeResponse answer;

    // An empty base means the current fake; other texts let a test aim at an address that is dead
    // or malformed. The token callback keeps a pointer to this test object, so the client must not
    // outlive it. Version 1.2.0 with build 77 gives the "1.2.0 (77)" expected in the request body.
    std::unique_ptr<VoiceRegistrationClient> client(const QString& base = {})
    {
        return std::make_unique<VoiceRegistrationClient>(
            base.isEmpty() ? fake->baseUrl().toString() : base, deviceA,
            DesktopVoiceInfo::make(QStringLiteral("12.4.1"), QStringLiteral("1.2.0"), QStringLiteral("77"), false), nullptr,
            [this] { return token; });
    }

private slots:
    // Qt Test runs this before each test function and again before each data row. The fake must
    // exist before its certificates can be added, and they must be trusted before a client
    // connects to it over TLS.
    void init()
    {
        env.resetDefaults();
        fake = std::make_unique<FakeService>();
        TlsTrust::addCaCertificates(fake->caCertificates());
        token = QStringLiteral("sess-1");
        answer = FakeResponse::text(validReply(), 200, "application/json");
        // The trailing wildcard covers both the plain registration path and the one ending in the
        // device id. The handler reads the answer when a request arrives, so a test may replace it
        // after this point.
        fake->route("*", QStringLiteral("/api/voice/v1/registrations*"), [this](const FakeRequest&) { return answer; });
    }
    // Runs after failed rows too, so the added certificates do not stay trusted for the next test.
    void cleanup()
    {
        fake.reset();
        TlsTrust::clearAddedCaCertificates();
    }

    void deviceIds_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("canonical") << deviceA << true;
        QTest::newRow("upper case") << deviceA.toUpper() << false;
        QTest::newRow("35 characters") << deviceA.left(35) << false;
        // One brace, 34 characters and one brace make 36 again, so a check of the length alone
        // would let this through.
        QTest::newRow("braces") << "{" + deviceA.left(34) + "}" << false;
        QTest::newRow("no hyphens") << QString(deviceA).remove('-') << false;
        // The length and the hyphens stay right here; only the digits are wrong.
        QTest::newRow("not hexadecimal") << QString(deviceA).replace('a', 'g') << false;
        QTest::newRow("empty") << QString() << false;
    }
    void deviceIds()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QCOMPARE(VoiceDeviceIdentity::isDeviceId(text), valid);

        // A stored id is kept when valid, replaced by a new stored lower-case one otherwise.
        DefaultsStore::standard().setString(QStringLiteral("talvenorVoiceDeviceId"), text);
        const QString loaded = VoiceDeviceIdentity::load(DefaultsStore::standard());
        QVERIFY(VoiceDeviceIdentity::isDeviceId(loaded));
        // Holds in both directions: a valid stored id must come back as it was, and an invalid one
        // must not come back at all.
        QCOMPARE(loaded == text, valid);
        QCOMPARE(DefaultsStore::standard().string(QStringLiteral("talvenorVoiceDeviceId")), loaded);
        // A second load must give the same id, otherwise the computer would appear under a new id
        // at each start.
        QCOMPARE(VoiceDeviceIdentity::load(DefaultsStore::standard()), loaded);
    }
    void deviceIdIsMadeWhenMissing()
    {
        // init() has reset the defaults, so there is no stored id to find here.
        const QString made = VoiceDeviceIdentity::load(DefaultsStore::standard());
        QVERIFY(VoiceDeviceIdentity::isDeviceId(made));
        QCOMPARE(VoiceDeviceIdentity::load(DefaultsStore::standard()), made);
    }

    void description_data()
    {
        QTest::addColumn<QString>("os");
        QTest::addColumn<QString>("shortVersion"); // "-" for none
        QTest::addColumn<QString>("build");        // "-" for none
        QTest::addColumn<QString>("osVersion");
        QTest::addColumn<QString>("appVersion"); // "-" for none
        QTest::newRow("major only") << "12" << "1.0" << "-" << "12.0" << "1.0";
        // The version parts are read as numbers, so 04 becomes 4, and a patch of zero is left out.
        // The row above shows the opposite case, where a missing minor part is filled in as 0.
        QTest::newRow("patch zero") << "22.04.0" << "1.0" << "5" << "22.4" << "1.0 (5)";
        // A build number without a short version gives no app version at all.
        QTest::newRow("patch") << "14.5.1" << "-" << "5" << "14.5.1" << "-";
        // With the build added the text would be 70 + 4 = 74 characters. The cut at 64 falls
        // inside the version itself, so the build disappears.
        QTest::newRow("long version cut") << "14.5" << QString(70, 'v') << "9" << "14.5" << QString(64, 'v');
    }
    void description()
    {
        QFETCH(QString, os);
        QFETCH(QString, shortVersion);
        QFETCH(QString, build);
        QFETCH(QString, osVersion);
        QFETCH(QString, appVersion);
        const auto opt = [](const QString& s) { return s == "-" ? std::nullopt : std::optional<QString>(s); };
        const DesktopVoiceInfo info = DesktopVoiceInfo::make(os, opt(shortVersion), opt(build), true);
        QCOMPARE(info.osVersion, osVersion);
        QCOMPARE(info.appVersion, opt(appVersion));
        QVERIFY(info.debugBuild);

        // This client sends nothing; it exists to build a body, so the dead address and the
        // missing token do not matter.
        VoiceRegistrationClient c(QStringLiteral("https://127.0.0.1:1"), deviceA, info, nullptr, [] { return std::nullopt; });
        const QJsonObject body = c.registerBody(true);
        // A missing version leaves the key out of the body, and does not send it as null.
        QCOMPARE(body.contains("appVersion"), appVersion != "-");
    }
    void currentDescribesThisBuild()
    {
        const DesktopVoiceInfo info = DesktopVoiceInfo::current();
        QVERIFY(info.osVersion.contains('.'));
        // Only the beginning is compared, because a build number in parentheses may follow the
        // version. A missing version becomes empty text and fails.
        QCOMPARE(info.appVersion.value_or(QString()).left(QStringLiteral(TALVENOR_VERSION).size()), QStringLiteral(TALVENOR_VERSION));
    }

    void requests_data()
    {
        QTest::addColumn<int>("op"); // 0 register, 1 setReceiveCalls(false)
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        // The body is compared byte for byte. QJsonObject writes its keys in sorted order, so the
        // expected text lists them alphabetically, and a new key has to be put in its sorted
        // place.
        QTest::newRow("register") << 0 << QByteArray("POST") << "/api/voice/v1/registrations"
                                  << QByteArray("{\"appVersion\":\"1.2.0 (77)\",\"channel\":\"tvv-presence\",\"debugBuild\":false,"
                                                "\"deviceId\":\"" + deviceA.toUtf8()
                                                + "\",\"osVersion\":\"12.4.1\",\"platform\":\"macos\",\"receiveCalls\":true}");
        QTest::newRow("switch off") << 1 << QByteArray("PATCH") << "/api/voice/v1/registrations/" + deviceA
                                    << QByteArray("{\"receiveCalls\":false}");
    }
    void requests()
    {
        QFETCH(int, op);
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        auto c = client();
        const VoiceRegistrationReply reply = test::await(op == 0 ? c->registerDevice() : c->setReceiveCalls(false));
        QCOMPARE(reply.deviceId, deviceA);
        QCOMPARE(reply.bindingId, QStringLiteral("b1"));
        QCOMPARE(reply.presence, (PresenceGrant{"tk", "wss://sig.example/x", 2000, 1500}));
        // Exactly one request shows that nothing was retried, and it makes the call to first()
        // below valid.
        QCOMPARE(fake->requests().size(), 1);
        const FakeRequest r = fake->requests().first();
        QCOMPARE(r.method, method);
        QCOMPARE(r.path, path);
        QCOMPARE(r.body, body);
        QCOMPARE(r.header("Accept"), QByteArray("application/json"));
        QCOMPARE(r.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(r.header("Authorization"), QByteArray("Bearer sess-1"));
    }

    // The code column is what the client reports, while serverCode is what the body carried. The
    // status picks the reported code, except that a server code of 20104 on a 401 is passed on.
    // Without a message in the body, the text falls back to "HTTP" and the status.
    void failingAnswers_data()
    {
        QTest::addColumn<FakeResponse>("response");
        QTest::addColumn<int>("code");
        QTest::addColumn<QVariant>("serverCode"); // null: none
        QTest::addColumn<int>("status");     // -1 none
        QTest::addColumn<QString>("message");
        const auto json = [](const QByteArray& b, int s) { return FakeResponse::text(b, s, "application/json"); };
        QTest::newRow("401 with 20104") << json("{\"code\":20104,\"message\":\"M\"}", 401) << 20104 << QVariant(20104) << 401 << "M";
        QTest::newRow("401 with 20101") << json("{\"code\":20101}", 401) << 20101 << QVariant(20101) << 401 << "HTTP 401";
        QTest::newRow("401 without code") << json("{}", 401) << 20101 << QVariant() << 401 << "HTTP 401";
        QTest::newRow("401 with 20104 written as 20104.0") << json("{\"code\":20104.0}", 401) << 20104 << QVariant(20104) << 401 << "HTTP 401";
        // 1e20 does not fit an int, so the code counts as absent and the 401 falls back to 20101.
        // The message from the same body is still used.
        QTest::newRow("401 with a code past the int range is no server code")
            << json("{\"code\":1e20,\"message\":\"M\"}", 401) << 20101 << QVariant() << 401 << "M";
        QTest::newRow("401 with a code far below the int range") << json("{\"code\":-3e9}", 401) << 20101 << QVariant() << 401 << "HTTP 401";
        QTest::newRow("401 with a fractional code") << json("{\"code\":20104.5}", 401) << 20101 << QVariant() << 401 << "HTTP 401";
        // 2147483647 is the last value an int holds and is accepted; the next row is one higher
        // and counts as no code. The row after that does the same for the lower end.
        QTest::newRow("400 with the largest int") << json("{\"code\":2147483647}", 400) << 31400 << QVariant(2147483647) << 400 << "HTTP 400";
        QTest::newRow("400 with one past the largest int") << json("{\"code\":2147483648}", 400) << 31400 << QVariant() << 400 << "HTTP 400";
        QTest::newRow("400 with the smallest int") << json("{\"code\":-2147483648}", 400) << 31400 << QVariant(int(std::numeric_limits<int>::min())) << 400 << "HTTP 400";
        QTest::newRow("403") << FakeResponse::withStatus(403) << 31201 << QVariant() << 403 << "HTTP 403";
        QTest::newRow("404") << FakeResponse::withStatus(404) << 31400 << QVariant() << 404 << "HTTP 404";
        QTest::newRow("429") << FakeResponse::withStatus(429) << 31301 << QVariant() << 429 << "HTTP 429";
        QTest::newRow("500 not json") << FakeResponse::text("<html>", 500) << 31301 << QVariant() << 500 << "HTTP 500";
        // A code that is text is ignored without spoiling the message beside it.
        QTest::newRow("503 with a message") << json("{\"message\":\"busy\",\"code\":\"x\"}", 503) << 31301 << QVariant() << 503 << "busy";
        // A successful status does not help when the body cannot be read: it is reported as 31005,
        // with the status 200 kept.
        QTest::newRow("200 unparsable") << FakeResponse::text("nope", 200) << 31005 << QVariant() << 200
                                        << "The registration reply did not parse";
    }
    void failingAnswers()
    {
        QFETCH(FakeResponse, response);
        QFETCH(int, code);
        QFETCH(QVariant, serverCode);
        QFETCH(int, status);
        QFETCH(QString, message);
        // Must come before the request, because the route hands out whatever is stored here when
        // the request arrives.
        answer = response;
        auto c = client();
        const VoiceRegistrationError e = failure(c->registerDevice());
        const auto opt = [](int v) { return v < 0 ? std::nullopt : std::optional<int>(v); };
        // Absence is marked by a null QVariant here, not by -1 as for the status, because a server
        // code may itself be negative, as in the smallest int row.
        const std::optional<int> server = serverCode.isNull() ? std::nullopt : std::optional<int>(serverCode.toInt());
        QCOMPARE(e, VoiceRegistrationError(code, server, opt(status), message));
    }
    void errorDescription()
    {
        // The description gives the code, then the server code in parentheses, the status and the
        // message. Parts that are absent are left out, as the second comparison shows.
        QCOMPARE(VoiceRegistrationError(20104, 20104, 401, "M").description(), QStringLiteral("20104 (20104) HTTP 401: M"));
        QCOMPARE(VoiceRegistrationError(31400, std::nullopt, std::nullopt, "Bad registration URL").description(),
                 QStringLiteral("31400: Bad registration URL"));
    }

    void noAnswer()
    {
        auto c = client(QStringLiteral("https://127.0.0.1:1"));
        const VoiceRegistrationError e = failure(c->registerDevice());
        QCOMPARE(e.code, 31005);
        // Only the start is fixed, since the rest comes from the network error and can differ
        // between systems. The status stays empty because no HTTP reply arrived.
        QVERIFY(e.message.startsWith("No answer from the registration route: "));
        QVERIFY(!e.status);
    }
    void badAddress()
    {
        // The space in the host makes the URL invalid, so the error is raised before anything is
        // sent and carries neither a server code nor a status.
        auto c = client(QStringLiteral("https://bad host"));
        QCOMPARE(failure(c->setReceiveCalls(true)),
                 VoiceRegistrationError(31400, std::nullopt, std::nullopt, QStringLiteral("Bad registration URL")));
        Log::Capture log;
        // Unlike the other calls, unregister() does not throw on failure; it writes the error's
        // description to the log and finishes normally.
        test::await(c->unregister());
        QVERIFY(log.contains("[VoiceRegistration] Unregister did not reach the server: 31400: Bad registration URL"));
        QVERIFY(fake->requests().isEmpty());
    }

    void replyValidation_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("valid");
        const QByteArray sig = "\"signal\":\"wss://s\"";
        // The pieces are raw JSON, so texts bring their own quotes, and the signal brings its key
        // as well.
        const auto presence = [&](const QByteArray& ticket, const QByteArray& signal, const QByteArray& exp, const QByteArray& ref) {
            return "{\"ticket\":" + ticket + "," + signal + ",\"expiresAt\":" + exp + ",\"refreshAt\":" + ref + "}";
        };
        QTest::newRow("valid") << validReply() << true;
        QTest::newRow("presence null") << validReply("null") << true;
        QTest::newRow("presence a string") << validReply("\"x\"") << false;
        QTest::newRow("receiveCalls a number") << validReply("null", "1") << false;
        // The refresh time must lie strictly before the expiry; equal times are refused.
        QTest::newRow("refresh equals expiry") << validReply(presence("\"t\"", sig, "2000", "2000")) << false;
        QTest::newRow("https signal") << validReply(presence("\"t\"", "\"signal\":\"https://s\"", "2000", "1000")) << false;
        QTest::newRow("ws signal") << validReply(presence("\"t\"", "\"signal\":\"ws://s\"", "2000", "1000")) << true;
        QTest::newRow("signal of 513") << validReply(presence("\"t\"", "\"signal\":\"wss://" + QByteArray(507, 's') + "\"",
                                                              "2000", "1000")) << false;
        QTest::newRow("empty ticket") << validReply(presence("\"\"", sig, "2000", "1000")) << false;
        QTest::newRow("ticket of 4096") << validReply(presence("\"" + QByteArray(4096, 't') + "\"", sig, "2000", "1000")) << true;
        QTest::newRow("ticket of 4097") << validReply(presence("\"" + QByteArray(4097, 't') + "\"", sig, "2000", "1000")) << false;
        // Times are judged by value and not by spelling: 1.0e9 is a whole number and passes, while
        // 1.5 does not. 1e12 is whole too but refused, so size is checked as well.
        QTest::newRow("times written 1.0e9") << validReply(presence("\"t\"", sig, "1.0e9", "1000")) << true;
        QTest::newRow("fractional time") << validReply(presence("\"t\"", sig, "2000", "1.5")) << false;
        QTest::newRow("time 1e12") << validReply(presence("\"t\"", sig, "1e12", "1000")) << false;
        QTest::newRow("negative time") << validReply(presence("\"t\"", sig, "2000", "-1")) << false;
        QTest::newRow("boolean time") << validReply(presence("\"t\"", sig, "2000", "true")) << false;
        QTest::newRow("other platform") << QByteArray(validReply()).replace("macos", "linux") << false;
        QTest::newRow("device id upper case") << QByteArray(validReply()).replace(deviceA.toUtf8(), deviceA.toUpper().toUtf8()) << false;
        // The binding id may be null, but refreshedAt may not be left out, as the next row shows.
        QTest::newRow("binding null") << QByteArray(validReply()).replace("\"b1\"", "null") << true;
        QTest::newRow("refreshedAt missing") << QByteArray(validReply()).replace("\"refreshedAt\":\"r\",", "") << false;
        QTest::newRow("a list") << QByteArray("[]") << false;
    }
    void replyValidation()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, valid);
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(body, &error);
        // Makes sure the row is well-formed JSON, so that a refusal comes from the reply's rules
        // and not from a slip in the test text.
        QCOMPARE(error.error, QJsonParseError::NoError);
        const auto reply = VoiceRegistrationReply::parse(document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array()));
        QCOMPARE(reply.has_value(), valid);
    }

    void bearerOutlivesSignOut()
    {
        auto c = client();
        test::await(c->registerDevice());
        // The session is gone from here on, yet the DELETE must still carry the bearer. The client
        // has to reuse the one from its earlier request.
        token.reset();
        Log::Capture log;
        test::await(c->unregister());
        const FakeRequest r = fake->requests().last();
        QCOMPARE(r.method, QByteArray("DELETE"));
        QCOMPARE(r.header("Authorization"), QByteArray("Bearer sess-1"));
        // A DELETE has no body, so it must not announce a content type.
        QVERIFY(!r.hasHeader("Content-Type"));
        QVERIFY(log.contains("[VoiceRegistration] Unregistered this Mac (HTTP 200)"));

        // A client that never sent a request while signed in has no bearer to fall back on, so it
        // sends the DELETE without the header.
        auto never = client();
        test::await(never->unregister());
        QVERIFY(!fake->requests().last().hasHeader("Authorization"));
    }
    void deleteLogsAnyStatus_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("404") << 404;
        QTest::newRow("500") << 500;
        QTest::newRow("204") << 204;
    }
    void deleteLogsAnyStatus()
    {
        QFETCH(int, status);
        answer = FakeResponse::withStatus(status);
        Log::Capture log;
        // The temporary client lives until the end of the full expression, and so until await has
        // returned.
        test::await(client()->unregister());
        QVERIFY(log.contains(QStringLiteral("[VoiceRegistration] Unregistered this Mac (HTTP %1)").arg(status)));
    }
    void deleteWithoutAnswerIsLogged()
    {
        Log::Capture log;
        test::await(client(QStringLiteral("https://127.0.0.1:1"))->unregister());
        QVERIFY(log.contains("[VoiceRegistration] Unregister did not reach the server: "));
        // The failure text goes to the log, so each line is checked for the session token.
        for (const QString& line : log.lines())
            QVERIFY(!line.contains("sess-1"));
    }
};

QTEST_GUILESS_MAIN(VoiceRegistrationTest)
#include "VoiceRegistrationTest.moc"
