// The controller's phone side against the loopback backend, with fake voice pages and a
// fake ringer tone: readiness, the registration for incoming calls, the ringing call's
// card, answering and declining, the two settings, and outgoing calls.

#include "support/QuietRinger.h"
#include "app/AppState.h"
#include "fakes/FakeBackend.h"
#include "foundation/DefaultsStore.h"
#include "foundation/Log.h"
#include "foundation/SessionTokenStore.h"
#include "foundation/TlsTrust.h"
#include "platform/sim/SimDesktop.h"
#include "services/AuthService.h"
#include "services/UpdateService.h"
#include "support/TestEnv.h"
#include "ui/floating/FloatingWindowController.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using namespace talvenor;
using test::SilentPlayer;
using test::QuietOutputs;
using test::FakeBackend;
using test::FakeResponse;
using test::FakeService;
using CallPhase = AppState::CallPhase;
using LineState = VoiceClient::State;

namespace {

struct PageRecord {
    QStringList scripts;
    bool closed = false;
};

class FakePage : public VoicePage {
public:
    explicit FakePage(std::shared_ptr<PageRecord> r) : r_(std::move(r)) {}
    void evaluate(const QString& script) override { r_->scripts << script; }
    void close() override { r_->closed = true; }

private:
    std::shared_ptr<PageRecord> r_;
};

void settle()
{
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
}

} // namespace

class AppStatePhoneTest : public QObject {
    Q_OBJECT
    test::TestEnv env;
    SimDesktop desktop;
    std::unique_ptr<FakeService> fake;
    std::unique_ptr<FakeBackend> backend;
    InMemorySessionTokenStore tokens;
    QTemporaryDir dir;
    std::vector<std::shared_ptr<PageRecord>> pages;
    std::unique_ptr<AppState> s;
    int attention = 0;

    void make()
    {
        s = std::make_unique<AppState>();
        s->apiService = std::make_unique<APIService>(fake->baseUrl(), &tokens);
        s->requestUserAttention = [this] { ++attention; };
        s->voiceClient.replaceFactories(
            {}, [] { return std::optional<QString>(); },
            [this](VoicePageKind, const std::optional<QString>&, VoiceClient*) {
                pages.push_back(std::make_shared<PageRecord>());
                return std::make_unique<FakePage>(pages.back());
            },
            [this] {
                QFile file(dir.filePath("tone.m4a"));
                file.open(QIODevice::WriteOnly);
                file.write("tone");
                file.close();
                return std::make_unique<Ringer>(
                    QUrl::fromLocalFile(file.fileName()),
                    [](const QByteArray&, QString*) { return std::make_unique<SilentPlayer>(); },
                    std::make_unique<QuietOutputs>());
            });
    }
    void phoneStatus(bool phone, bool callerId)
    {
        backend->answerGraphQLData("getMyPhoneStatus",
                                   QJsonObject{{"phoneVerified", phone}, {"outgoingCallerIdVerified", callerId}});
    }
    int tokenRequests() const { return fake->requests("/api/twilio/token").size(); }
    QStringList scripts(const QString& fragment) const
    {
        return pages.empty() ? QStringList() : pages.back()->scripts.filter(fragment);
    }
    // Readiness true and registered, with the line's page ready.
    void registered()
    {
        phoneStatus(true, true);
        s->refreshPhoneReady();
        QTRY_VERIFY(!pages.empty());
        s->voiceClient.handlePageEvent("ready", "");
        s->voiceClient.handlePageEvent("status", "device registered");
    }

private slots:
    void initTestCase() { LaunchFlags::overrideForTesting(LaunchFlags::fromArguments({})); }
    void init()
    {
        env.resetDefaults();
        fake = std::make_unique<FakeService>();
        backend = std::make_unique<FakeBackend>(*fake);
        TlsTrust::addCaCertificates(fake->caCertificates());
        tokens.saveSession("tok-abc");
        AuthService::shared().isAuthenticated = true;
        pages.clear();
        attention = 0;
        make();
    }
    void cleanup()
    {
        settle();
        s.reset();
        QTRY_COMPARE_WITH_TIMEOUT(UpdateService::shared().pendingChecks(), 0, 30000);
        settle();
        backend.reset();
        fake.reset();
        TlsTrust::clearAddedCaCertificates();
        AuthService::shared().isAuthenticated = false;
    }

    // ---- readiness and registration ---------------------------------------------------

    void readinessFromThePhoneStatus_data()
    {
        QTest::addColumn<bool>("phone");
        QTest::addColumn<bool>("callerId");
        QTest::addColumn<bool>("ready");
        QTest::newRow("both verified: ready, registers") << true << true << true;
        QTest::newRow("caller id not verified") << true << false << false;
        QTest::newRow("phone not verified") << false << true << false;
    }
    void readinessFromThePhoneStatus()
    {
        QFETCH(bool, phone);
        QFETCH(bool, callerId);
        QFETCH(bool, ready);
        Log::Capture log;
        phoneStatus(phone, callerId);
        s->refreshPhoneReady();
        QTRY_VERIFY(s->canAddParticipants.get().has_value());
        QCOMPARE(*s->canAddParticipants.get(), ready);
        if (ready) {
            QTRY_VERIFY(log.contains("[AppState] Registering this Mac for incoming calls"));
            QVERIFY(!log.contains("(with Talvenor Voice)"));
            QVERIFY(s->registeredForIncoming);
            QCOMPARE(pages.size(), size_t(1));
            s->voiceClient.handlePageEvent("ready", "");
            QCOMPARE(scripts("tvRegister"), QStringList{"window.tvRegister([\"voice-token\"][0]); undefined"});
        } else {
            settle();
            QVERIFY(!s->registeredForIncoming);
            QCOMPARE(tokenRequests(), 0);
            QVERIFY(!s->voiceClient.incomingWanted());
        }
    }

    void aFailedStatusKeepsTheLastAnswerAndTheRegistration()
    {
        Log::Capture log;
        registered();
        backend->answerGraphQL("getMyPhoneStatus", FakeResponse::withStatus(500));
        s->refreshPhoneReady();
        QTRY_VERIFY(log.contains("[AppState] Phone status unavailable; keeping the last answer"));
        QCOMPARE(s->canAddParticipants.get(), std::optional<bool>(true));
        QVERIFY(s->registeredForIncoming);
        QVERIFY(s->voiceClient.wantsRegistration());
    }

    void registrationGuards_data()
    {
        QTest::addColumn<QString>("guard");
        QTest::newRow("headless launch") << "headless";
        QTest::newRow("signed out") << "signedOut";
        QTest::newRow("ringing off") << "ringOff";
        QTest::newRow("no backend client") << "noBackend";
    }
    void registrationGuards()
    {
        QFETCH(QString, guard);
        if (guard == "headless")
            LaunchFlags::overrideForTesting(LaunchFlags::fromArguments({"-floaterPreview"}));
        if (guard == "signedOut")
            AuthService::shared().isAuthenticated = false;
        if (guard == "ringOff")
            s->ringForIncomingCalls = false;
        if (guard == "noBackend")
            s->apiService.reset();
        s->registerForIncomingCalls();
        settle();
        LaunchFlags::overrideForTesting(LaunchFlags::fromArguments({}));
        QVERIFY(!s->registeredForIncoming);
        QVERIFY(!s->voiceClient.tokenProvider);
        QCOMPARE(tokenRequests(), 0);
    }

    void oneRegistrationAtATime()
    {
        phoneStatus(true, true);
        backend->answer("POST", "/api/twilio/token", FakeResponse::never());
        s->canAddParticipants = true;
        s->registerForIncomingCalls();
        s->registerForIncomingCalls();
        s->ringForIncomingCalls = true; // registers again only when the flag is clear
        QTRY_COMPARE(tokenRequests(), 1);
        settle();
        QCOMPARE(tokenRequests(), 1);
        QVERIFY(s->registeredForIncoming);
        QVERIFY(s->voiceClient.tokenProvider);
    }

    void aFailedTokenClearsTheFlagWithoutALogLine()
    {
        Log::Capture log;
        backend->answer("POST", "/api/twilio/token", FakeResponse::withStatus(503));
        s->canAddParticipants = true;
        s->registerForIncomingCalls();
        QTRY_COMPARE(tokenRequests(), 1);
        QTRY_VERIFY(!s->registeredForIncoming);
        QVERIFY(!log.contains("Registering this Mac"));
    }

    // ---- the ringing call -------------------------------------------------------------

    void incomingShowsTheCardWithTheContactsName()
    {
        registered();
        s->contacts.set({APIService::Contact{"c1", "+15550100", QStringLiteral("Ada Lovelace")}});
        s->voiceClient.handlePageEvent("incoming", "+15550100");
        QTRY_VERIFY(s->incomingCall.get().has_value());
        QCOMPARE(s->incomingCall.get()->name, std::optional<QString>("Ada Lovelace"));
        QCOMPARE(attention, 1);
        // The same state again refreshes the card and asks for attention again.
        s->voiceClient.handlePageEvent("incoming", "+15550100");
        QTRY_COMPARE(attention, 2);
        // A number that is no contact: no name.
        s->voiceClient.handlePageEvent("incoming", "+15550199");
        QTRY_COMPARE(s->incomingCall.get()->number, QStringLiteral("+15550199"));
        QCOMPARE(s->incomingCall.get()->name, std::nullopt);
        // The caller gives up: the card goes.
        s->voiceClient.handlePageEvent("disconnected", "");
        QTRY_VERIFY(!s->incomingCall.get().has_value());
    }

    void answerPlacesTheCallPhaseAndLogsTheNumber()
    {
        Log::Capture log;
        registered();
        s->contacts.set({APIService::Contact{"c1", "+15550100", QStringLiteral("Ada")}});
        s->voiceClient.handlePageEvent("incoming", "+15550100");
        QTRY_VERIFY(s->incomingCall.get().has_value());
        s->answerIncomingCall();
        QVERIFY(!s->incomingCall.get());
        QCOMPARE(s->callPhase.get(), CallPhase::dialing("Ada"));
        QCOMPARE(scripts("tvAnswer").size(), 1);
        QVERIFY(log.contains("[AppState] Answered a call from +15550100 on this Mac"));
        s->voiceClient.handlePageEvent("live", "CA1");
        QTRY_COMPARE(s->callPhase.get(), CallPhase::live("Ada"));
        // An answered call that drops before it connects.
        s->dismissCall();
        s->voiceClient.handlePageEvent("disconnected", "");
        s->voiceClient.handlePageEvent("incoming", "+1");
        QTRY_VERIFY(s->incomingCall.get().has_value());
        s->answerIncomingCall();
        s->voiceClient.handlePageEvent("disconnected", "");
        QTRY_COMPARE(s->callPhase.get(), CallPhase::failed("The call dropped before it connected."));
        // Pressed again with no card: nothing.
        s->answerIncomingCall();
        QCOMPARE(s->callPhase.get(), CallPhase::failed("The call dropped before it connected."));
    }

    // The line moves through its own states (its page loading a few seconds after launch,
    // a failure, a caller giving up); the floating window goes only with a ringing card
    // that nothing else needs.
    void theLinesStatesLeaveTheListeningStripAlone_data()
    {
        QTest::addColumn<QString>("event");
        QTest::addColumn<bool>("ringing");
        QTest::addColumn<bool>("dictating");
        QTest::addColumn<bool>("hidden");
        QTest::newRow("the line's page loads during the first dictation") << "ready" << false << true << false;
        QTest::newRow("the line's page fails during a dictation") << "error" << false << true << false;
        QTest::newRow("a caller gives up with nothing else on screen") << "disconnected" << true << false << true;
        QTest::newRow("a caller gives up during a dictation") << "disconnected" << true << true << false;
    }
    void theLinesStatesLeaveTheListeningStripAlone()
    {
        QFETCH(QString, event);
        QFETCH(bool, ringing);
        QFETCH(bool, dictating);
        QFETCH(bool, hidden);
        phoneStatus(true, true);
        s->refreshPhoneReady();
        QTRY_VERIFY(!pages.empty());
        if (ringing)
            s->voiceClient.handlePageEvent("ready", "");
        if (dictating) {
            s->isRecording = true;
            s->showFloatingWindow();
        }
        if (ringing) {
            s->voiceClient.handlePageEvent("incoming", "+15550100");
            QTRY_VERIFY(s->incomingCall.get().has_value());
        }
        QVERIFY(s->floatingWindow);
        QVERIFY(s->floatingWindow->window()->isVisible());
        const int generation = s->floatingWindow->visibilityGeneration();
        s->voiceClient.handlePageEvent(event, "");
        settle();
        QVERIFY(!s->incomingCall.get().has_value());
        QCOMPARE(s->floatingWindow->visibilityGeneration() != generation, hidden);
        if (!hidden)
            QVERIFY(s->floatingWindow->window()->isVisible());
        s->isRecording = false;
    }

    void declineRejectsAndClearsTheCard()
    {
        registered();
        s->voiceClient.handlePageEvent("incoming", "+1");
        QTRY_VERIFY(s->incomingCall.get().has_value());
        s->declineIncomingCall();
        QVERIFY(!s->incomingCall.get());
        QCOMPARE(scripts("tvReject").size(), 1);
        QCOMPARE(s->voiceClient.state.get(), LineState::ready());
        s->declineIncomingCall(); // no card: no second reject
        QCOMPARE(scripts("tvReject").size(), 1);
    }

    // ---- settings ------------------------------------------------------------------------

    void ringingOffUnregistersAndDropsTheCard()
    {
        Log::Capture log;
        registered();
        s->voiceClient.handlePageEvent("incoming", "+1");
        QTRY_VERIFY(s->incomingCall.get().has_value());
        s->ringForIncomingCalls = false;
        QVERIFY(!s->incomingCall.get());
        QVERIFY(!s->registeredForIncoming);
        QVERIFY(!s->voiceClient.wantsRegistration());
        QCOMPARE(scripts("tvUnregister").size(), 1);
        QCOMPARE(log.count("[AppState] This Mac no longer rings for incoming calls"), 1);
        QCOMPARE(DefaultsStore::standard().storedBool("ringForIncomingCalls"), std::optional<bool>(false));
        // On again while ready: registers.
        s->ringForIncomingCalls = true;
        QTRY_VERIFY(s->registeredForIncoming);
    }

    void ringingOnWithReadinessUnknownWaits()
    {
        s->ringForIncomingCalls = true;
        settle();
        QVERIFY(!s->registeredForIncoming);
        QCOMPARE(tokenRequests(), 0);
    }

    void ringtoneChangesAreStoredOnce()
    {
        const QString before = s->ringtoneID.get();
        DefaultsStore::standard().remove("ringtone");
        s->ringtoneID = before; // unchanged: nothing stored
        QCOMPARE(DefaultsStore::standard().storedString("ringtone"), std::nullopt);
        s->ringtoneID = QStringLiteral("app:Marimba");
        QCOMPARE(DefaultsStore::standard().storedString("ringtone"), std::optional<QString>("app:Marimba"));
    }

    void signingOutTearsThePhoneDown()
    {
        registered();
        s->voiceClient.handlePageEvent("incoming", "+1");
        QTRY_VERIFY(s->incomingCall.get().has_value());
        AuthService::shared().isAuthenticated = false;
        QTRY_VERIFY(!s->canAddParticipants.get().has_value());
        QVERIFY(!s->incomingCall.get());
        QVERIFY(!s->registeredForIncoming);
        QVERIFY(pages.back()->closed);
        QCOMPARE(s->voiceClient.state.get(), LineState::idle());
    }

    // ---- outgoing calls -----------------------------------------------------------------

    void startCallLabels_data()
    {
        QTest::addColumn<QString>("number");
        QTest::addColumn<std::optional<QString>>("name");
        QTest::addColumn<QString>("label"); // empty: nothing happens
        QTest::newRow("trimmed number") << " \n+15550100\t" << std::optional<QString>() << "+15550100";
        QTest::newRow("empty name") << "+1" << std::optional<QString>("") << "+1";
        QTest::newRow("name of blanks, unchanged") << "+1" << std::optional<QString>("  ") << "  ";
        QTest::newRow("name") << "+1" << std::optional<QString>("Ada") << "Ada";
        QTest::newRow("only blanks") << " \n " << std::optional<QString>("Ada") << "";
    }
    void startCallLabels()
    {
        QFETCH(QString, number);
        QFETCH(std::optional<QString>, name);
        QFETCH(QString, label);
        backend->answer("POST", "/api/twilio/token", FakeResponse::never());
        s->startCall(number, name);
        QCOMPARE(s->callPhase.get(), label.isEmpty() ? CallPhase::idle : CallPhase::dialing(label));
    }

    void placesTheCallWithAFreshToken()
    {
        Log::Capture log;
        s->startCall(" +15550100 ", std::nullopt);
        QTRY_COMPARE(pages.size(), size_t(1));
        QVERIFY(log.contains("[AppState] Calling +15550100"));
        s->voiceClient.handlePageEvent("ready", "");
        QCOMPARE(scripts("tvConnect"), QStringList{"window.tvConnect([\"voice-token\"][0], {\"To\":\"+15550100\"}); undefined"});
        // Another call while this one is set up changes nothing.
        s->startCall("+2", std::nullopt);
        QCOMPARE(s->callPhase.get(), CallPhase::dialing("+15550100"));
    }

    void dismissedDuringTheTokenFetchPlacesNothing()
    {
        s->startCall("+1", std::nullopt);
        s->dismissCall();
        QCOMPARE(s->callPhase.get(), CallPhase::idle);
        QTRY_COMPARE(tokenRequests(), 1);
        settle();
        QVERIFY(pages.empty());
        QCOMPARE(s->callPhase.get(), CallPhase::idle);
    }

    void tokenErrors_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        QTest::newRow("the backend's own text") << 200 << QByteArray("{\"error\":\"No phone number on this account\"}")
                                                << "No phone number on this account";
        QTest::newRow("HTTP failure") << 500 << QByteArray("oops") << "Could not set the call up: ";
    }
    void tokenErrors()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        backend->answer("POST", "/api/twilio/token", FakeResponse::text(body, status, "application/json"));
        s->startCall("+1", std::nullopt);
        s->dismissCall(); // the failure is shown even after a dismissal
        QTRY_COMPARE(s->callPhase.get().kind, CallPhase::Kind::failed);
        if (status == 200)
            QCOMPARE(s->callPhase.get().message, message);
        else
            QVERIFY2(s->callPhase.get().message.startsWith(message) && s->callPhase.get().message.size() > message.size(),
                     qPrintable(s->callPhase.get().message));
        QVERIFY(pages.empty());
    }

    void lineStatesBecomeThePhase_data()
    {
        QTest::addColumn<CallPhase>("phase");
        QTest::addColumn<double>("liveFor"); // < 0: the line recorded no live time
        QTest::addColumn<QString>("cancel");
        QTest::addColumn<bool>("hangUpRequested");
        QTest::addColumn<CallPhase>("after");
        const QString refused = QStringLiteral("Ada did not pick up, or the call was refused.");
        QTest::newRow("live 59.9 s") << CallPhase::live("Ada") << 59.9 << "" << false << CallPhase::ended("Ada", 59);
        QTest::newRow("live, no live time") << CallPhase::live("Ada") << -1.0 << "" << false << CallPhase::ended("Ada", 0);
        QTest::newRow("dialing, answered elsewhere") << CallPhase::dialing("Ada") << -1.0 << "answered_elsewhere" << false
                                                     << CallPhase::failed("Answered on another device.");
        QTest::newRow("dialing, not picked up") << CallPhase::dialing("Ada") << -1.0 << "" << false
                                                << CallPhase::failed(refused);
        QTest::newRow("dialing, hung up") << CallPhase::dialing("Ada") << -1.0 << "" << true << CallPhase::idle;
        QTest::newRow("picking stays") << CallPhase::picking << -1.0 << "" << false << CallPhase::picking;
        QTest::newRow("ended stays") << CallPhase::ended("Ada", 3) << -1.0 << "" << false << CallPhase::ended("Ada", 3);
    }
    void lineStatesBecomeThePhase()
    {
        QFETCH(CallPhase, phase);
        QFETCH(double, liveFor);
        QFETCH(QString, cancel);
        QFETCH(bool, hangUpRequested);
        QFETCH(CallPhase, after);
        VirtualClock::Installed time;
        s.reset();
        make(); // the line on the virtual clock
        s->voiceClient.connect("t", {{"To", "+1"}});
        s->voiceClient.handlePageEvent("ready", "");
        if (liveFor >= 0) {
            s->voiceClient.handlePageEvent("live", "CA1");
            time.clock.advance(liveFor);
        }
        if (!cancel.isEmpty())
            s->voiceClient.handlePageEvent("pvStatus", "cancel " + cancel);
        s->callPhase = phase;
        s->callEndRequested = hangUpRequested;
        s->applyCallState(LineState::ready(), "Ada", "Ada did not pick up, or the call was refused.");
        QCOMPARE(s->callPhase.get(), after);
        s.reset();
    }

    void aLineFailureIsShownUnchanged()
    {
        s->callPhase = CallPhase::dialing("Ada");
        s->applyCallState(LineState::failed("31486 busy"), "Ada", "x");
        QCOMPARE(s->callPhase.get(), CallPhase::failed("31486 busy"));
        s->applyCallState(LineState::connecting(), "Ada", "x");
        QCOMPARE(s->callPhase.get(), CallPhase::failed("31486 busy"));
    }

    void hangUpWhileDialingBeforeTheLineHasACall()
    {
        s->startCall("+1", std::nullopt);
        QTRY_COMPARE(pages.size(), size_t(1)); // the page loads; no call is on the line yet
        QVERIFY(!s->voiceClient.isOnCall());
        s->callEndRequested = true;
        s->dismissCall(); // what the pill does when the line has no call
        QCOMPARE(s->callPhase.get(), CallPhase::idle);
        s->voiceClient.handlePageEvent("ready", "");
        settle();
        QCOMPARE(s->callPhase.get(), CallPhase::idle);
    }

    void hangUpAfterTheLineStartedTheCallDismissesQuietly()
    {
        s->startCall("+1", std::nullopt);
        QTRY_COMPARE(pages.size(), size_t(1));
        s->voiceClient.handlePageEvent("ready", "");
        QVERIFY(s->voiceClient.isOnCall());
        s->callEndRequested = true;
        s->voiceClient.hangUp();
        s->voiceClient.handlePageEvent("disconnected", "");
        QTRY_COMPARE(s->callPhase.get(), CallPhase::idle);
    }

    void beginCallNeedsAReadyLine_data()
    {
        QTest::addColumn<std::optional<bool>>("ready");
        QTest::addColumn<CallPhase>("before");
        QTest::addColumn<CallPhase>("after");
        QTest::newRow("ready, idle") << std::optional<bool>(true) << CallPhase::idle << CallPhase::picking;
        QTest::newRow("readiness unknown") << std::optional<bool>() << CallPhase::idle << CallPhase::idle;
        QTest::newRow("not ready") << std::optional<bool>(false) << CallPhase::idle << CallPhase::idle;
        QTest::newRow("already live") << std::optional<bool>(true) << CallPhase::live("A") << CallPhase::live("A");
    }
    void beginCallNeedsAReadyLine()
    {
        QFETCH(std::optional<bool>, ready);
        QFETCH(CallPhase, before);
        QFETCH(CallPhase, after);
        s->canAddParticipants = ready;
        s->callPhase = before;
        s->showLoginPrompt = true;
        s->beginCall();
        QCOMPARE(s->callPhase.get(), after);
        QCOMPARE(s->showLoginPrompt.get(), after != CallPhase::picking);
        s->callPhase = CallPhase::idle;
    }
};

QTEST_MAIN(AppStatePhoneTest)
#include "AppStatePhoneTest.moc"
