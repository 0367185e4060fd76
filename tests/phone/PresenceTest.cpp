// The presence on a virtual clock, with a fake page, a fake registration service and
// fake wake and network events.

#include "foundation/Clock.h"
#include "foundation/Log.h"
#include "phone/TalvenorPresence.h"
#include "support/AwaitTask.h"
#include "support/TestEnv.h"

#include <QJsonDocument>
#include <QTest>

using namespace talvenor;
using Phase = TalvenorPresence::Phase;
using Reason = TalvenorPresence::StopReason;

namespace {

// The fake service answers with this id, and the same id is expected in the start script, the log
// line and the registrar answers.
const QString device = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");

// Answers at once from a script of replies; records every call in order.
class FakeRegistration : public VoiceRegistering {
public:
    // The presence owns the fake, so the test shares this state with it, both to script replies
    // and to read the calls afterwards.
    struct State {
        QStringList calls;
        bool receiveCalls = true; // what register() answers
        std::optional<VoiceRegistrationError> failure;
    };
    explicit FakeRegistration(std::shared_ptr<State> s) : s_(std::move(s)) {}
    QString deviceId() const override { return device; }
    // The call is noted before a scripted failure is thrown, so a refused registration still shows
    // up in calls. The exception reaches the presence when it awaits the task.
    QCoro::Task<VoiceRegistrationReply> registerDevice() override
    {
        s_->calls << "POST";
        if (s_->failure)
            throw *s_->failure;
        // The grant's values come back in the expected answer of registrarAsks_data(), so the two
        // have to be changed together.
        co_return VoiceRegistrationReply{"b", device, s_->receiveCalls, PresenceGrant{"tk", "wss://s/x", 2000, 1500}};
    }
    // Confirms the value it was asked for and gives no grant, which is why answers built from this
    // reply have "presence":null.
    QCoro::Task<VoiceRegistrationReply> setReceiveCalls(bool on) override
    {
        s_->calls << (on ? "PATCH true" : "PATCH false");
        if (s_->failure)
            throw *s_->failure;
        co_return VoiceRegistrationReply{"b", device, on, std::nullopt};
    }
    // Does not look at failure: removal succeeds even while the other two calls are scripted to
    // fail. The co_return is what makes the function a coroutine.
    QCoro::Task<> unregister() override
    {
        s_->calls << "DELETE";
        co_return;
    }

private:
    std::shared_ptr<State> s_;
};

// Stands in for the system's events by keeping the two callbacks, which a test then calls by hand
// through the shared state.
class FakeWatch : public WakeAndNetwork {
public:
    struct State {
        std::function<void()> woke;
        std::function<void(bool, QStringList)> path;
    };
    explicit FakeWatch(std::shared_ptr<State> s) : s_(std::move(s)) {}
    void watch(std::function<void()> woke, std::function<void(bool, QStringList)> path) override
    {
        s_->woke = std::move(woke);
        s_->path = std::move(path);
    }
    // Empties both callbacks, so a test can see from events->woke whether the presence is still
    // watching.
    void stopWatching() override { *s_ = {}; }

private:
    std::shared_ptr<State> s_;
};

// Lets queued work and resumed coroutines run without waiting for real time; delays belong to the
// virtual clock. Registrar asks need this before their calls and answers are checked.
void settle()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

} // namespace

class PresenceTest : public QObject {
    Q_OBJECT
    test::TestEnv env;
    // The presence keeps a plain pointer to this clock. Declaring the clock first makes it outlive
    // the presence, and cleanup() drops the presence before init() replaces the clock.
    std::unique_ptr<VirtualClock> clock;
    std::shared_ptr<FakeRegistration::State> rest;
    std::shared_ptr<FakeWatch::State> events;
    std::unique_ptr<TalvenorPresence> presence;
    QStringList scripts;
    // While false, evaluate refuses scripts as if no page were there, and a refused script is not
    // recorded.
    bool pageReady = true;
    int needsPage = 0;
    int revoked = 0;
    QList<Phase> phases;

    QStringList answers() const { return scripts.filter("tvPvAnswer"); }
    // Counts scripts, not mentions of the name: a start script has the name twice but is one entry
    // in the list.
    int starts() const { return scripts.filter("tvPvStart(").size(); }

private slots:
    void init()
    {
        clock = std::make_unique<VirtualClock>();
        rest = std::make_shared<FakeRegistration::State>();
        events = std::make_shared<FakeWatch::State>();
        presence = std::make_unique<TalvenorPresence>(
            std::make_unique<FakeRegistration>(rest),
            DesktopVoiceInfo::make("12.4", QStringLiteral("1.0"), std::nullopt, false), clock.get(),
            std::make_unique<FakeWatch>(events));
        scripts.clear();
        pageReady = true;
        needsPage = revoked = 0;
        phases.clear();
        // The return value tells the presence whether the page took the script. That decides
        // between registering and asking the owner for a page.
        presence->evaluate = [this](const QString& s) {
            if (!pageReady)
                return false;
            scripts << s;
            return true;
        };
        presence->onNeedsPage = [this] { ++needsPage; };
        presence->onRevoked = [this] { ++revoked; };
        presence->onPhaseChange = [this](Phase p) { phases << p; };
    }
    // Ends the presence while the clock and the lists its callbacks write to still exist.
    void cleanup() { presence.reset(); }

    // A code is a run of exactly five ASCII digits. Letters may touch it, but a run of six gives
    // no code, not its first five digits, and a shorter run is passed over in favour of a later
    // one.
    void errorCodes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("code"); // -1 none
        QTest::newRow("code and message") << "20104 Token expired" << 20104;
        QTest::newRow("between letters") << "ab53001cd" << 53001;
        QTest::newRow("six digits") << "error 123456" << -1;
        QTest::newRow("at the end") << "lost: 31000" << 31000;
        QTest::newRow("four then five") << "1234 x 31201" << 31201;
        // Four ASCII digits and one Arabic-Indic digit do not add up to a five-digit run.
        QTest::newRow("Arabic-Indic digits end a run") << QString("3140") + QChar(0x0660) << -1;
        QTest::newRow("none") << "nothing" << -1;
    }
    void errorCodes()
    {
        QFETCH(QString, text);
        QFETCH(int, code);
        QCOMPARE(TalvenorPresence::errorCode(text), code < 0 ? std::nullopt : std::optional<int>(code));
    }

    void startSendsTheOptionsOnce()
    {
        Log::Capture log;
        presence->start();
        // The whole script is compared. The part before && makes it harmless on a page that has
        // not defined the function, and the closing undefined keeps the call's result from being
        // the script's value. The keys are in alphabetical order, as QJsonObject keeps them.
        QCOMPARE(scripts, QStringList{"window.tvPvStart && window.tvPvStart([{\"appVersion\":\"1.0\",\"debugBuild\":false,"
                                      "\"deviceId\":\"" + device + "\",\"osVersion\":\"12.4\"}][0]); undefined"});
        // Even with a page at hand the presence passes through waitingForPage first.
        QCOMPARE(phases, (QList<Phase>{Phase::waitingForPage, Phase::registering}));
        QVERIFY(log.contains("[TalvenorVoice] Registering this Mac (device " + device + ")"));
        presence->start(); // already registering: nothing more
        QCOMPARE(starts(), 1);
        QCOMPARE(log.count("Registering this Mac"), 1);
    }

    // A refused start script leaves the presence waiting and asks the owner once. pageIsReady()
    // then sends the script again, without a second start().
    void withoutAPageTheOwnerIsAskedForOne()
    {
        pageReady = false;
        presence->start();
        QCOMPARE(presence->phase(), Phase::waitingForPage);
        QCOMPARE(needsPage, 1);
        pageReady = true;
        presence->pageIsReady();
        QCOMPARE(presence->phase(), Phase::registering);
        QCOMPARE(starts(), 1);
    }

    // Each row gives the page's ask, the service calls it must cause in order, and a piece of the
    // answer script. The pieces are compared as text, so the order of the JSON keys counts.
    void registrarAsks_data()
    {
        QTest::addColumn<bool>("wanted");
        QTest::addColumn<bool>("receiveCalls");
        QTest::addColumn<QString>("ask");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QString>("answer");
        const QString grant = "\"presence\":{\"expiresAt\":2000,\"refreshAt\":1500,\"signal\":\"wss://s/x\",\"ticket\":\"tk\"}";
        // The ask says "on":false, yet the answer has receiveCalls true: for register the value
        // comes from the service's reply.
        QTest::newRow("register") << true << true << "{\"id\":\"abcdefgh-1\",\"op\":\"register\",\"on\":false}"
                                  << QStringList{"POST"}
                                  << "[\"abcdefgh-1\",{\"deviceId\":\"" + device + "\"," + grant + ",\"receiveCalls\":true}]";
        // The service registered the device with calls switched off, so a second request turns
        // them on. The answer is built from that second reply, which has no grant.
        QTest::newRow("silent registration switched on")
            << true << false << "{\"id\":\"a-2\",\"op\":\"register\"}" << QStringList{"POST", "PATCH true"}
            << "[\"a-2\",{\"deviceId\":\"" + device + "\",\"presence\":null,\"receiveCalls\":true}]";
        // start() is not called in this row. The page still gets an answer, with receiveCalls
        // false, but the service is not contacted.
        QTest::newRow("register not wanted") << false << true << "{\"id\":\"a-3\",\"op\":\"register\"}" << QStringList{}
                                             << "[\"a-3\",{\"deviceId\":\"" + device + "\",\"presence\":null,\"receiveCalls\":false}]";
        QTest::newRow("setReceiveCalls") << true << true << "{\"id\":\"a-4\",\"op\":\"setReceiveCalls\",\"on\":false}"
                                         << QStringList{"PATCH false"}
                                         << "[\"a-4\",{\"deviceId\":\"" + device + "\",\"presence\":null,\"receiveCalls\":false}]";
        QTest::newRow("remove") << true << true << "{\"id\":\"a-5\",\"op\":\"remove\"}" << QStringList{"DELETE"}
                                << "[\"a-5\",{}]";
        // An op that is not known is answered with an error, so the page is not left waiting. An
        // ask without an op is treated differently, see anUnparsableAskIsLoggedAndNotAnswered().
        QTest::newRow("unknown op") << true << true << "{\"id\":\"a-6\",\"op\":\"dance\"}" << QStringList{}
                                    << "[\"a-6\",{\"code\":31400,\"message\":\"Unknown registrar call dance\"}]";
    }
    void registrarAsks()
    {
        QFETCH(bool, wanted);
        QFETCH(bool, receiveCalls);
        QFETCH(QString, ask);
        QFETCH(QStringList, calls);
        QFETCH(QString, answer);
        rest->receiveCalls = receiveCalls;
        if (wanted)
            presence->start();
        presence->handle("pvRegistrar", ask);
        settle();
        QCOMPARE(rest->calls, calls);
        QCOMPARE(answers().size(), 1);
        QVERIFY2(answers().first().contains(answer), qPrintable(answers().first()));
        // Only error answers contain a code. The second argument of tvPvAnswer tells the page
        // whether its ask succeeded, while a[0] is the id and a[1] the result or error.
        const bool ok = !answer.contains("\"code\"");
        QVERIFY(answers().first().contains(ok ? "tvPvAnswer(a[0], true, a[1])" : "tvPvAnswer(a[0], false, a[1])"));
    }

    // The page is given the code, the message and the server code; the HTTP status appears in the
    // log line.
    void aFailedRegistrationIsAnsweredWithItsError()
    {
        rest->failure = VoiceRegistrationError(20104, 20104, 401, "expired");
        presence->start();
        Log::Capture log;
        presence->handle("pvRegistrar", "{\"id\":\"a-1\",\"op\":\"register\"}");
        settle();
        QVERIFY(log.contains("[TalvenorVoice] Registration failed (register): 20104 (20104) HTTP 401: expired"));
        QVERIFY(answers().first().contains("[\"a-1\",{\"code\":20104,\"message\":\"expired\",\"serverCode\":20104}]"));
    }

    // An empty id, an id of 65 characters and a missing op count as unparsable, just like text
    // that is not JSON. These asks must neither reach the service nor produce an answer.
    void anUnparsableAskIsLoggedAndNotAnswered_data()
    {
        QTest::addColumn<QString>("detail");
        QTest::newRow("not json") << "nope";
        QTest::newRow("empty id") << "{\"id\":\"\",\"op\":\"register\"}";
        QTest::newRow("long id") << "{\"id\":\"" + QString(65, 'i') + "\",\"op\":\"register\"}";
        QTest::newRow("no op") << "{\"id\":\"a\"}";
    }
    void anUnparsableAskIsLoggedAndNotAnswered()
    {
        QFETCH(QString, detail);
        presence->start();
        Log::Capture log;
        presence->handle("pvRegistrar", detail);
        settle();
        QVERIFY(log.contains("[TalvenorVoice] A registrar ask that did not parse: " + detail.left(120)));
        QVERIFY(answers().isEmpty());
        QVERIFY(rest->calls.isEmpty());
    }

    // Turning calls off keeps the registration and silences it with a PATCH. The other three
    // reasons remove it with a DELETE.
    void stopWithdraws_data()
    {
        QTest::addColumn<int>("reason");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QString>("text");
        QTest::newRow("receive calls off") << int(Reason::receiveCallsOff) << QStringList{"POST", "PATCH false"} << "receive calls off";
        QTest::newRow("signed out") << int(Reason::signedOut) << QStringList{"POST", "DELETE"} << "signed out";
        QTest::newRow("backend off") << int(Reason::backendOff) << QStringList{"POST", "DELETE"} << "talvenor left the token reply";
        QTest::newRow("not ready") << int(Reason::notReady) << QStringList{"POST", "DELETE"} << "phone not ready";
    }
    void stopWithdraws()
    {
        QFETCH(int, reason);
        QFETCH(QStringList, calls);
        QFETCH(QString, text);
        presence->start();
        // Registers first, because stop() has nothing to withdraw from the service unless a
        // registration was made in this run.
        presence->handle("pvRegistrar", "{\"id\":\"a-1\",\"op\":\"register\"}");
        settle();
        QVERIFY(presence->registeredThisRun());
        Log::Capture log;
        presence->stop(Reason(reason));
        settle();
        QVERIFY(log.contains("[TalvenorVoice] Unregistering this Mac: " + text));
        QVERIFY(scripts.contains("window.tvPvStop && window.tvPvStop(); undefined"));
        QCOMPARE(presence->phase(), Phase::off);
        QCOMPARE(rest->calls, calls);
        QVERIFY(!events->woke); // observers gone

        // A second stop: nothing more reaches the service, except that silencing kept the registration.
        log.clear();
        presence->stop(Reason::signedOut);
        settle();
        // After receiveCallsOff the registration still exists, so the later sign-out removes it:
        // POST, PATCH false, DELETE make three calls. In the other rows it is gone already and the
        // count stays at two.
        QCOMPARE(rest->calls.size(), reason == int(Reason::receiveCallsOff) ? 3 : 2);
    }
    // start() by itself just runs a script in the page; the POST comes with the page's register
    // ask. Stopping before that needs no request, and a stop when already off does not even log.
    void stopWithoutARegistrationMakesNoRequest()
    {
        presence->start();
        presence->stop(Reason::signedOut);
        settle();
        QVERIFY(rest->calls.isEmpty());
        Log::Capture log;
        presence->stop(Reason::signedOut);
        QVERIFY(log.lines().isEmpty());
    }

    // Follows the delays through one long loss: 3 s first, then 10, 30 and 60, where they stay.
    // The virtual clock stops just short of 3 s to show that the owner is not told early.
    void recoveryAfterAnError()
    {
        presence->start();
        Log::Capture log;
        presence->handle("pvError", "20104 Token expired");
        presence->handle("pvError", "20104 again"); // one pending recovery at a time
        QCOMPARE(log.count("Registration lost"), 1);
        QVERIFY(log.contains("[TalvenorVoice] Registration lost (stopped by 20104); asking again in 3 s"));
        clock->advance(2.9);
        QCOMPARE(revoked, 0);
        clock->advance(0.1);
        QCOMPARE(revoked, 1);
        // The token reply could not be read: the next delays grow to 60 s.
        for (const int seconds : {10, 30, 60, 60}) {
            presence->tokenReplyUnavailable();
            QVERIFY(log.contains(QStringLiteral("token reply unavailable); asking again in %1 s").arg(seconds)));
            clock->advance(seconds);
        }
        QCOMPARE(revoked, 5);
        // A successful registration resets the delays, so the next loss starts again at 3 s and
        // not at 60 s.
        presence->handle("pvStatus", "registered");
        presence->handle("pvError", "31000 lost");
        QVERIFY(log.contains("(stopped by 31000); asking again in 3 s"));
        presence->handle("pvError", "31005 no answer"); // not a recovering code
        // The recovery planned after 31000 is still pending here. Stopping has to cancel it, or
        // the count would rise within the next 100 s.
        presence->stop(Reason::signedOut);
        clock->advance(100);
        QCOMPARE(revoked, 5);
    }

    // The texts the page posts for the device's errors: code, a blank, then the message.
    void recoveryFollowsTheCodeThePageReports_data()
    {
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("recovery"); // the log's reason; empty: no recovery
        QTest::newRow("a registration refused with 20104") << "20104 The session expired" << "stopped by 20104";
        QTest::newRow("a registration refused with 401") << "20101 HTTP 401" << "stopped by 20101";
        QTest::newRow("a refused registration") << "31201 HTTP 403" << "stopped by 31201";
        QTest::newRow("a bad request") << "31400 Unknown registrar call x" << "stopped by 31400";
        QTest::newRow("the signalling connection lost") << "53001 Signalling lost" << "stopped by 53001";
        QTest::newRow("an unanswered registrar ask") << "31005 The app did not answer the registrar" << "";
        QTest::newRow("too many requests") << "31301 HTTP 429" << "";
        QTest::newRow("a message without a code") << "The session expired" << "";
    }
    void recoveryFollowsTheCodeThePageReports()
    {
        QFETCH(QString, detail);
        QFETCH(QString, recovery);
        presence->start();
        Log::Capture log;
        presence->handle("pvError", detail);
        if (recovery.isEmpty()) {
            QCOMPARE(log.count("Registration lost"), 0);
            // 100 s is longer than the longest delay, so a recovery planned without a log line
            // would show up here too.
            clock->advance(100);
            QCOMPARE(revoked, 0);
            return;
        }
        QVERIFY2(log.contains("[TalvenorVoice] Registration lost (" + recovery + "); asking again in 3 s"),
                 qPrintable(log.lines().join('\n')));
        clock->advance(3);
        QCOMPARE(revoked, 1);
    }

    // A wake from sleep and the network change that follows it should cause one wake script, not
    // two. The steps go through the time limit first and the comparison of network paths after it.
    void wakeAndNetworkChangeActOnceWithinTwoSeconds()
    {
        presence->start();
        presence->handle("pvStatus", "registered");
        events->path(true, {"1:eth0"});  // only recorded
        QCOMPARE(scripts.filter("tvPvWake").size(), 0);
        events->woke();
        clock->advance(1);
        // The interfaces have changed, but this comes 1 s after the wake and falls within the two
        // seconds.
        events->path(true, {"1:eth0", "2:wlan0"});
        QCOMPARE(scripts.filter("tvPvWake").size(), 1);
        clock->advance(2);
        events->path(false, {});  // lost: recorded, no wake
        QCOMPARE(scripts.filter("tvPvWake").size(), 1);
        // Three seconds have passed since the first wake, so the limit no longer applies. The last
        // recorded path was a lost one, which makes this a change.
        events->path(true, {"1:eth0"}); // regained
        QCOMPARE(scripts.filter("tvPvWake").size(), 2);
        events->path(true, {"1:eth0"}); // unchanged
        clock->advance(5);
        // Five seconds later the time limit cannot be what holds the script back; the path is
        // simply the same as before.
        events->path(true, {"1:eth0"});
        QCOMPARE(scripts.filter("tvPvWake").size(), 2);
    }

    // The period is 300 s: nothing at 299, a new start script one second later. Once registered,
    // two further periods pass without a restart.
    void theWatchdogRestartsEveryFiveMinutes()
    {
        presence->start();
        presence->handle("pvStatus", "unregistered");
        clock->advance(299);
        QCOMPARE(starts(), 1);
        clock->advance(1);
        QCOMPARE(starts(), 2);
        presence->handle("pvStatus", "registered");
        clock->advance(600);
        QCOMPARE(starts(), 2);
    }

    // A page that could not load the voice code would fail again, so neither pageIsReady() nor a
    // wake starts another attempt. pageDidGoAway() lifts this, and the next ready page gets a
    // fresh start script.
    void unavailableUntilANewPage()
    {
        presence->start();
        Log::Capture log;
        presence->handle("pvUnavailable", "Talvenor Voice did not load");
        QCOMPARE(presence->phase(), Phase::unavailable);
        QVERIFY(log.contains("[TalvenorVoice] The voice page has no Talvenor Voice (Talvenor Voice did not load); this Mac rings through Twilio only"));
        presence->pageIsReady();
        events->woke();
        QCOMPARE(starts(), 1);
        presence->pageDidGoAway();
        QCOMPARE(presence->phase(), Phase::waitingForPage);
        presence->pageIsReady();
        QCOMPARE(starts(), 2);
    }
};

// Runs with a QCoreApplication and no window system; settle() needs that application object to
// process events.
QTEST_GUILESS_MAIN(PresenceTest)
#include "PresenceTest.moc"
