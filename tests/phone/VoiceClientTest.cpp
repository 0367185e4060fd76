// The phone line client on a virtual clock, with fake pages, a fake ringer tone, a fake
// wake source and a scripted token provider.

#include "support/QuietRinger.h"
#include "foundation/Clock.h"
#include "foundation/Log.h"
#include "phone/VoiceClient.h"
#include "support/TestEnv.h"

#include <QTemporaryDir>
#include <QTest>

#include <stdexcept>

using namespace talvenor;
using test::QuietOutputs;
using State = VoiceClient::State;
using Kind = VoiceClient::State::Kind;
using Phase = TalvenorPresence::Phase;

// Drives a VoiceClient by handing it the events its page would report, then checks its state, the
// scripts it evaluated and the timers it left. The client is built from factories whose fakes
// write into records shared with the fixture, so a test can still read them after the client has
// dropped the fake. Time moves only through the virtual clock and posted work runs in settle(), so
// a typical test sends an event, advances the clock, settles and then compares. Token asks are
// answered from a scripted list, which lets a test choose between success and failure for each
// ask.
Q_DECLARE_METATYPE(VoiceClient::State)

namespace {

// One id serves both deviceId() and the registration replies, so the presence sees replies that
// belong to its own device.
const QString device = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");

// What one page was made with and what was done to it. The fixture and the FakePage share it, so
// it outlives the page and can be inspected after a close.
struct PageRecord {
    VoicePageKind kind;
    std::optional<QString> library;
    QStringList scripts;
    bool closed = false;
};

class FakePage : public VoicePage {
public:
    explicit FakePage(std::shared_ptr<PageRecord> r) : r_(std::move(r)) {}
    // Scripts that arrive after close() are dropped, so a script found in the record was sent
    // while the page was still open. The teardown test relies on this to prove its order of steps.
    void evaluate(const QString& script) override
    {
        if (!r_->closed)
            r_->scripts << script;
    }
    void close() override { r_->closed = true; }

private:
    std::shared_ptr<PageRecord> r_;
};

struct Sounds {
    // Number of players sounding now. Tests read 1 as ringing and 0 as silent.
    int live = 0;
};

// Counts itself in the shared total while it is on. The flag makes start() and stop() idempotent,
// so a repeated call can't push the total past 1 for one player or below 0.
class FakePlayer : public TonePlayer {
public:
    explicit FakePlayer(std::shared_ptr<Sounds> s) : s_(std::move(s)) {}
    // A player destroyed while still sounding leaves the total too, so dropping it silences the
    // count just as stop() does.
    ~FakePlayer() override { stop(); }
    bool start(bool) override
    {
        if (!on_)
            ++s_->live;
        on_ = true;
        // Reports success, so the ringer never sees a player that fails to start.
        return true;
    }
    void stop() override
    {
        if (on_)
            --s_->live;
        on_ = false;
    }

private:
    std::shared_ptr<Sounds> s_;
    bool on_ = false;
};

// Keeps the client's wake callback in a slot shared with the fixture, so a test can play a system
// wake by calling it. The network callback is ignored.
class FakeWake : public WakeAndNetwork {
public:
    explicit FakeWake(std::shared_ptr<std::function<void()>> woke) : woke_(std::move(woke)) {}
    void watch(std::function<void()> woke, std::function<void(bool, QStringList)>) override { *woke_ = std::move(woke); }
    // Leaves the std::function empty, which is what the tests check with !*woke to see that
    // watching has ended.
    void stopWatching() override { *woke_ = nullptr; }

private:
    std::shared_ptr<std::function<void()>> woke_;
};

// Answers each request with success and without waiting on anything, so the presence moves on
// without a server or a timer.
class FakeRegistration : public VoiceRegistering {
public:
    QString deviceId() const override { return device; }
    QCoro::Task<VoiceRegistrationReply> registerDevice() override
    {
        co_return VoiceRegistrationReply{"b", device, true, std::nullopt};
    }
    QCoro::Task<VoiceRegistrationReply> setReceiveCalls(bool on) override
    {
        // Echoes the requested switch, so the reply agrees with what was asked.
        co_return VoiceRegistrationReply{"b", device, on, std::nullopt};
    }
    QCoro::Task<> unregister() override { co_return; }
};

// The presence gets this silent watcher rather than a FakeWake. Sharing the woke slot would let
// the presence overwrite or clear the client's callback.
class NoNetworkWatch : public WakeAndNetwork {
public:
    void watch(std::function<void()>, std::function<void(bool, QStringList)>) override {}
    void stopWatching() override {}
};

// Runs posted events and the work they post in turn. One pass may leave behind events posted while
// it ran, hence several passes; the fixed count keeps it from spinning for ever.
void settle()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

// Builds a token reply that names the engines for incoming calls. Marking the reading present
// tells the client that the reply did carry such a list; by default it names Twilio alone.
VoiceTokenReply reply(const QString& token, QList<VoiceEngine> incoming = {VoiceEngine::twilio})
{
    VoiceTokenReading reading;
    reading.present = true;
    reading.incoming = std::move(incoming);
    return VoiceTokenReply{token, reading};
}

} // namespace

// Qt Test runs the private slots; a slot ending in _data fills the rows for the slot of the same
// name. init() and cleanup() run around each row, so no client, page or clock carries over from
// one row to the next.
class VoiceClientTest : public QObject {
    Q_OBJECT
    test::TestEnv env;
    // Removes the folder and the tone file when the fixture is destroyed, so it has to live as
    // long as the tests that ring.
    QTemporaryDir toneDir;
    QUrl tone;
    // The client, its presence and its ringer hold this as a raw pointer. Declared before the
    // client, it is destroyed after it; cleanup() keeps the same order between tests.
    std::unique_ptr<VirtualClock> clock;
    std::shared_ptr<Sounds> sounds;
    std::shared_ptr<std::function<void()>> woke;
    // Records in the order the pages were made, closed ones included. The last entry is the
    // current page, and a growing size shows that a page was replaced.
    std::vector<std::shared_ptr<PageRecord>> pages;
    // Text of the in-house voice library; none stands for a build without it. The client's factory
    // reads it when called, so a test may set it after init().
    std::optional<QString> libraryText;
    std::unique_ptr<VoiceClient> client;
    // The token provider's script: each ask takes the next entry; none throws.
    QList<std::optional<VoiceTokenReply>> replies;
    // Counts asks that throw as well as those that return a token.
    int asks = 0;

    // Needs at least one page: back() on an empty vector is undefined, so call it only after
    // something has loaded a page.
    PageRecord& page() { return *pages.back(); }
    // Searches the newest page only, by case-sensitive substring. After a page replacement it no
    // longer sees what the old page was sent.
    QStringList scripts(const QString& fragment) const { return pages.back()->scripts.filter(fragment); }
    void ready() { client->handlePageEvent("ready", ""); }
    // Installs the scripted provider. Without this call the client has no provider at all, which
    // is a case of its own in the recovery tests. Once the list is used up, further asks succeed
    // with the token "fresh", so a test that wants lasting failure must queue enough empty
    // entries.
    void useProvider()
    {
        client->tokenProvider = [this]() -> QCoro::Task<VoiceTokenReply> {
            ++asks;
            std::optional<VoiceTokenReply> next =
                replies.isEmpty() ? std::optional<VoiceTokenReply>(reply("fresh")) : replies.takeFirst();
            if (!next)
                throw std::runtime_error("offline");
            co_return *next;
        };
    }

private slots:
    // Runs once, before the first test. The ringer is given a real file to read, but its content
    // needn't be audio because FakePlayer ignores the bytes.
    void initTestCase()
    {
        QVERIFY(toneDir.isValid());
        QFile file(toneDir.filePath("Aurora.m4a"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("tone bytes");
        file.close();
        tone = QUrl::fromLocalFile(file.fileName());
    }

    void init()
    {
        clock = std::make_unique<VirtualClock>();
        sounds = std::make_shared<Sounds>();
        woke = std::make_shared<std::function<void()>>();
        pages.clear();
        libraryText.reset();
        replies.clear();
        asks = 0;
        // The factories capture the fixture and read its members when called, not now. That is why
        // a test can still change libraryText, and why the pages appear in the list only once the
        // client asks for them.
        client = std::make_unique<VoiceClient>(
            [this] {
                return std::make_unique<TalvenorPresence>(
                    std::make_unique<FakeRegistration>(),
                    DesktopVoiceInfo::make("12.4", QStringLiteral("1.0"), std::nullopt, false), clock.get(),
                    std::make_unique<NoNetworkWatch>());
            },
            [this] { return libraryText; },
            [this](VoicePageKind kind, const std::optional<QString>& library, VoiceClient*) {
                // The record is stored before the page is returned, so page() already means the
                // new page when the client sends its first script.
                pages.push_back(std::make_shared<PageRecord>(PageRecord{kind, library, {}, false}));
                return std::make_unique<FakePage>(pages.back());
            },
            [this] {
                // The player factory holds its own reference to the counter, so the count stays
                // valid for as long as a player exists.
                auto s = sounds;
                return std::make_unique<Ringer>(
                    tone, [s](const QByteArray&, QString*) { return std::make_unique<FakePlayer>(s); },
                    std::make_unique<QuietOutputs>(), clock.get());
            },
            clock.get(), [this] { return std::make_unique<FakeWake>(woke); });
    }
    // The client goes first, while the clock it points to is still alive. Settling then runs what
    // its destruction posted before the next init() replaces the clock and the records.
    void cleanup()
    {
        client.reset();
        settle();
    }

    // ---- class functions -------------------------------------------------------------

    void callSids_data()
    {
        // An accepted id is exactly 34 characters: "PV" and 32 digits from 0-9 and a-f. Each
        // failing row breaks one part of that rule: length, case, prefix or alphabet.
        QTest::addColumn<QString>("sid");
        QTest::addColumn<bool>("own");
        const QString hex32 = QStringLiteral("0123456789abcdef0123456789abcdef");
        QTest::newRow("PV and 32 lower-case hex digits") << "PV" + hex32 << true;
        QTest::newRow("upper-case digits") << "PV" + hex32.toUpper() << false;
        QTest::newRow("31 digits") << "PV" + hex32.left(31) << false;
        QTest::newRow("33 digits") << "PV" + hex32 + "0" << false;
        QTest::newRow("Twilio's CA prefix") << "CA" + hex32 << false;
        QTest::newRow("lower-case prefix") << "pv" + hex32 << false;
        QTest::newRow("a letter past f") << "PV" + hex32.left(31) + "g" << false;
        QTest::newRow("empty") << "" << false;
    }
    void callSids()
    {
        QFETCH(QString, sid);
        QFETCH(bool, own);
        QCOMPARE(VoiceClient::isTalvenorCallSid(sid), own);
    }

    void lapses_data()
    {
        QTest::addColumn<QString>("detail");
        QTest::addColumn<bool>("lapse");
        for (const char* code : {"31005", "31009", "20101", "20104", "31000", "53000", "53001"})
            QTest::addRow("code %s", code) << QStringLiteral("Error %1: gone").arg(code) << true;
        // 1201049 contains 20104 from its second digit on, so a code is matched as a substring and
        // not as a whole number.
        QTest::newRow("inside a longer number") << "code 1201049" << true;
        QTest::newRow("register: prefix") << "register: refused" << true;
        // The word counts as a lapse only at the very start of the text; here it follows "could
        // not " and the text holds none of the codes.
        QTest::newRow("register: not at the start") << "could not register: x" << false;
        QTest::newRow("another code") << "31208 permission denied" << false;
        QTest::newRow("empty") << "" << false;
    }
    void lapses()
    {
        QFETCH(QString, detail);
        QFETCH(bool, lapse);
        QCOMPARE(VoiceClient::isRegistrationLapse(detail), lapse);
    }

    // ---- line states ----------------------------------------------------------------

    void connectBeforeAnyPageGoesFromLoadingStraightToConnecting()
    {
        // Records each value set, not just the last, so a brief "ready" between loading and
        // connecting would show up as a third entry.
        QList<State> seen;
        auto sub = client->state.onSet([&](const State& s) { seen << s; });
        client->connect("tok", {{"To", "+15550100"}});
        QCOMPARE(pages.size(), size_t(1));
        QCOMPARE(page().kind, VoicePageKind::twilio);
        QCOMPARE(client->state.get(), State::loading());
        ready();
        QCOMPARE(client->state.get(), State::connecting());
        QCOMPARE(seen, (QList<State>{State::loading(), State::connecting()}));
        QCOMPARE(scripts("tvConnect").size(), 1);
        // The token travels as a one-element JSON array indexed with [0], which leaves the quoting
        // to the JSON writer. The closing "undefined" keeps the script from returning a value to
        // the page host.
        QCOMPARE(scripts("tvConnect").first(), QStringLiteral("window.tvConnect([\"tok\"][0], {\"To\":\"+15550100\"}); undefined"));
        // The call is placed once: a second "ready" places nothing.
        ready();
        QCOMPARE(scripts("tvConnect").size(), 1);
        QCOMPARE(client->state.get(), State::ready());
    }

    void liveSetsTheTimeAndTheCallId_data()
    {
        QTest::addColumn<QString>("detail");
        QTest::addColumn<std::optional<QString>>("sid");
        QTest::newRow("with a call id") << "CA123" << std::optional<QString>("CA123");
        QTest::newRow("without one") << "" << std::optional<QString>();
    }
    void liveSetsTheTimeAndTheCallId()
    {
        QFETCH(QString, detail);
        QFETCH(std::optional<QString>, sid);
        client->connect("tok", {{"To", "1"}});
        ready();
        // Moves the clock after connect, so a time taken when the call was placed would differ by
        // 2 s from the expected time of "live".
        clock->advance(2);
        client->handlePageEvent("live", detail);
        QCOMPARE(client->state.get(), State::live());
        QCOMPARE(client->callSid.get(), sid);
        QCOMPARE(client->liveSince.get(), std::optional<QDateTime>(clock->date()));
        QVERIFY(client->isOnCall());
    }

    // An incoming, connecting or live call ends on "disconnected" and falls back to ready or idle,
    // depending on whether the page has reported ready. Loading and failed aren't calls, so they
    // stay as they are; a late event can't wipe an error message.
    void disconnectedEndsOnlyCalls_data()
    {
        QTest::addColumn<QString>("setUp"); // events after the page is made
        QTest::addColumn<bool>("pageReady");
        QTest::addColumn<State>("before");
        QTest::addColumn<State>("after");
        QTest::newRow("incoming on a ready page") << "incoming" << true << State::incoming("+1") << State::ready();
        QTest::newRow("connecting") << "connecting" << true << State::connecting() << State::ready();
        QTest::newRow("live") << "live" << true << State::live() << State::ready();
        // The page never said ready, so there is no ready line to return to and the state drops to
        // idle.
        QTest::newRow("live on a page not ready") << "live" << false << State::live() << State::idle();
        QTest::newRow("ready") << "" << true << State::ready() << State::ready();
        QTest::newRow("loading") << "" << false << State::loading() << State::loading();
        QTest::newRow("failed") << "error" << true << State::failed("The call could not be set up.")
                                << State::failed("The call could not be set up.");
    }
    void disconnectedEndsOnlyCalls()
    {
        QFETCH(QString, setUp);
        QFETCH(bool, pageReady);
        QFETCH(State, before);
        QFETCH(State, after);
        client->registerToken("tok"); // loads a page
        if (pageReady)
            ready();
        // Only "incoming" needs a detail, since the caller's number is part of the expected state.
        // The other events get an empty one, which for "error" yields the default message.
        if (setUp == "incoming")
            client->handlePageEvent("incoming", "+1");
        else if (!setUp.isEmpty())
            client->handlePageEvent(setUp, "");
        QCOMPARE(client->state.get(), before);
        client->handlePageEvent("disconnected", "");
        QCOMPARE(client->state.get(), after);
    }

    // No page has been made here, so the event has to be harmless without one.
    void disconnectedWhileIdleChangesNothing()
    {
        client->handlePageEvent("disconnected", "");
        QCOMPARE(client->state.get(), State::idle());
    }

    // While the page is loading, hanging up sets idle itself and drops the waiting call. On a
    // ready page the state stays connecting until the page reports "disconnected".
    void hangUp_data()
    {
        QTest::addColumn<bool>("pageReady");
        QTest::addColumn<State>("after");
        QTest::newRow("on a page still loading: idle at once") << false << State::idle();
        QTest::newRow("connecting on a ready page: the page's disconnected decides") << true << State::connecting();
    }
    void hangUp()
    {
        QFETCH(bool, pageReady);
        QFETCH(State, after);
        client->connect("tok", {{"To", "1"}});
        if (pageReady)
            ready();
        client->hangUp();
        QCOMPARE(client->state.get(), after);
        QCOMPARE(scripts("tvHangUp").size(), 1);
        // The script is sent even to a page still loading, where tvHangUp may not be defined yet;
        // the && turns it into a no-op there.
        QCOMPARE(scripts("tvHangUp").first(), QStringLiteral("window.tvHangUp && window.tvHangUp(); undefined"));
        // A page that becomes ready afterwards places nothing.
        ready();
        // On a ready page the one tvConnect dates from before the hang-up and the second "ready"
        // adds none. On a loading page the call was forgotten, so the count stays 0.
        QCOMPARE(scripts("tvConnect").size(), pageReady ? 1 : 0);
    }

    // A lapse on an idle, ready line is repaired in the background and the state stays ready.
    // During a call the same text fails the line and starts no recovery. An error before "ready"
    // means the page itself is unusable, so it is closed and a recovery is scheduled.
    void errors_data()
    {
        QTest::addColumn<bool>("pageReady");
        QTest::addColumn<bool>("onCall");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<State>("after");
        QTest::addColumn<bool>("recovery");
        QTest::addColumn<bool>("closed");
        QTest::newRow("lapse with nothing up") << true << false << "31005 gone" << State::ready() << true << false;
        QTest::newRow("lapse during a call") << true << true << "31005 gone" << State::failed("31005 gone") << false << false;
        QTest::newRow("not a lapse") << true << false << "31208 denied" << State::failed("31208 denied") << false << false;
        QTest::newRow("empty on a ready page") << true << false << "" << State::failed("The call could not be set up.")
                                               << false << false;
        QTest::newRow("empty before ready") << false << false << ""
                                            << State::failed("The voice client did not load.") << true << true;
        QTest::newRow("text before ready") << false << false << "SDK missing" << State::failed("SDK missing") << true
                                           << true;
    }
    void errors()
    {
        QFETCH(bool, pageReady);
        QFETCH(bool, onCall);
        QFETCH(QString, detail);
        QFETCH(State, after);
        QFETCH(bool, recovery);
        QFETCH(bool, closed);
        Log::Capture log;
        client->registerToken("tok");
        if (pageReady) {
            ready();
            // Starts from a registered line with nothing pending, so a recovery seen afterwards
            // comes from the error alone.
            client->handlePageEvent("status", "device registered");
        }
        if (onCall)
            client->handlePageEvent("live", "CA1");
        client->handlePageEvent("error", detail);
        QCOMPARE(client->state.get(), after);
        QCOMPARE(client->recoveryPending(), recovery);
        QCOMPARE(page().closed, closed);
        QCOMPARE(client->hasPage(), !closed);
        // An empty detail is logged without the colon, even though the state then carries a
        // default message.
        QVERIFY(log.contains(detail.isEmpty() ? "[VoiceClient] error" : "[VoiceClient] error: " + detail));
    }

    // A failed navigation closes the page like an error before "ready" does, but it schedules no
    // recovery although a registration was wanted.
    void navigationFailureClosesThePageWithoutRecovery()
    {
        client->registerToken("tok");
        client->pageFailedToLoad("net::ERR_FAILED");
        QCOMPARE(client->state.get(), State::failed("The voice client page failed to load: net::ERR_FAILED"));
        QVERIFY(page().closed);
        QVERIFY(!client->hasPage());
        QVERIFY(!client->recoveryPending());
    }

    // The failure must also forget the waiting call. Otherwise the next page, loaded merely to
    // register, would dial a number the user has already seen fail.
    void aCallWaitingForAFailedPageIsNeverPlaced()
    {
        client->connect("tok", {{"To", "1"}});
        client->handlePageEvent("error", "");
        QCOMPARE(client->state.get(), State::failed("The voice client did not load."));
        client->registerToken("tok2"); // a later page
        ready();
        QVERIFY(scripts("tvConnect").isEmpty());
    }

    // Rejecting settles the state at once, without waiting for "disconnected", and sends the
    // script in both cases.
    void rejectIncoming_data()
    {
        QTest::addColumn<bool>("pageReady");
        QTest::addColumn<State>("after");
        QTest::newRow("ready page") << true << State::ready();
        QTest::newRow("page not ready") << false << State::idle();
    }
    void rejectIncoming()
    {
        QFETCH(bool, pageReady);
        QFETCH(State, after);
        client->registerToken("tok");
        if (pageReady)
            ready();
        client->handlePageEvent("incoming", "+1555");
        client->rejectIncoming();
        QCOMPARE(client->state.get(), after);
        QCOMPARE(scripts("tvReject").size(), 1);
    }

    void teardownClosesThePageAndReturnsToIdle()
    {
        client->registerToken("tok");
        ready();
        client->teardown();
        QCOMPARE(client->state.get(), State::idle());
        QVERIFY(page().closed);
        // FakePage drops scripts once closed, so finding this one proves that tvUnregister was
        // sent before the page was closed.
        QCOMPARE(page().scripts.filter("tvUnregister").size(), 1);
        QVERIFY(!client->wantsRegistration());
        QVERIFY(!client->incomingWanted());
        QVERIFY(!*woke); // the wake observer is gone
        // No timer may outlive the teardown: a watchdog or recovery left on the clock would
        // register again on a line that was shut down.
        QCOMPARE(clock->pendingCount(), 0);
    }

    // ---- registration ---------------------------------------------------------------

    void registerSendsTheTokenWhenThePageIsReady()
    {
        // The quote and the closing tag show the escaping: the quote becomes \" and "</" becomes
        // "<\/", so a token can end neither the string literal nor an enclosing script element.
        client->registerToken("to\"k</script>");
        QVERIFY(scripts("tvRegister").isEmpty());
        ready();
        QCOMPARE(scripts("tvRegister"), QStringList{"window.tvRegister([\"to\\\"k<\\/script>\"][0]); undefined"});
        QCOMPARE(scripts("tvSetNativeRing"), QStringList{"window.tvSetNativeRing(true); undefined"});
    }

    void readyResendsTheWantedMicrophoneTapAndMute()
    {
        client->setPreferredMicrophone(QStringLiteral("USB Mic"));
        client->setPhoneTap(true);
        client->setMuted(true);
        client->connect("tok", {{"To", "1"}});
        // The page exists by now but isn't ready, so the three settings are only remembered;
        // "ready" sends them all.
        QVERIFY(page().scripts.isEmpty());
        ready();
        QCOMPARE(scripts("tvSetMic"), QStringList{"window.tvSetMic([\"USB Mic\"][0]); undefined"});
        QCOMPARE(scripts("tvPhoneTap"), QStringList{"window.tvPhoneTap(true); undefined"});
        QCOMPARE(scripts("tvSetMuted"), QStringList{"window.tvSetMuted(true); undefined"});
        client->setPreferredMicrophone(std::nullopt);
        QCOMPARE(scripts("tvSetMic").last(), QStringLiteral("window.tvSetMic([\"\"][0]); undefined"));
    }

    // Each loss without a confirmed registration moves to the next delay. Sending tvRegister
    // doesn't reset the series; only a registered status from the page does.
    void recoveryDelaysGrowAndASuccessResetsThem()
    {
        Log::Capture log;
        useProvider();
        client->registerToken("tok");
        ready();
        // The second 60 shows that the delay stops growing. All five add up to 163 s, which stays
        // below the 300 s watchdog, so the watchdog can't add a recovery of its own.
        const QList<int> delays{3, 10, 30, 60, 60};
        for (int i = 0; i < delays.size(); ++i) {
            log.clear();
            client->handlePageEvent("status", "device unregistered");
            QVERIFY(client->recoveryPending());
            QVERIFY(log.contains(
                QStringLiteral("[VoiceClient] Registration lost (unregistered); registering again in %1 s").arg(delays[i])));
            const int registers = scripts("tvRegister").size();
            // Stops half a second short to show that nothing is sent early, then covers the rest.
            // In the first round the count goes from 1, sent at "ready", to 2.
            clock->advance(delays[i] - 0.5);
            QCOMPARE(scripts("tvRegister").size(), registers);
            clock->advance(0.5);
            settle();
            QCOMPARE(scripts("tvRegister").size(), registers + 1);
            QCOMPARE(scripts("tvRegister").last(), QStringLiteral("window.tvRegister([\"fresh\"][0]); undefined"));
        }
        // A differently worded status that also counts as registered. It sets the attempt back to
        // 0, so the next loss waits 3 s again and not 60.
        client->handlePageEvent("status", "registered for incoming calls");
        QVERIFY(client->isRegistered());
        QCOMPARE(client->recoveryAttempt(), 0);
        log.clear();
        client->handlePageEvent("status", "device unregistered");
        QVERIFY(log.contains("registering again in 3 s"));
    }

    void aRegistrationCancelsThePendingRecovery()
    {
        useProvider();
        client->registerToken("tok");
        ready();
        client->handlePageEvent("status", "device unregistered");
        QVERIFY(client->recoveryPending());
        client->handlePageEvent("status", "device registered");
        QVERIFY(!client->recoveryPending());
        // Goes past the 3 s delay; a timer that was still alive would have asked for a token by
        // now.
        clock->advance(5);
        settle();
        QCOMPARE(asks, 0);
    }

    void aSecondRecoveryWhilePendingDoesNothing()
    {
        Log::Capture log;
        client->registerToken("tok");
        ready();
        client->handlePageEvent("status", "device unregistered");
        // 31009 is a lapse and would start a recovery by itself. With one pending it neither logs
        // nor raises the attempt, so two signs of one loss don't lengthen the delay.
        client->handlePageEvent("error", "31009 lost");
        QCOMPARE(log.count("Registration lost"), 1);
        QCOMPARE(client->recoveryAttempt(), 1);
    }

    // A recovery that can't register isn't dropped but moves on to the next delay, so the log
    // names 10 s after the first 3 s.
    void recoveryWithoutATokenOrDuringACallTriesLater_data()
    {
        QTest::addColumn<bool>("provider");
        QTest::addColumn<bool>("onCall");
        QTest::addColumn<QString>("reason");
        QTest::newRow("no provider") << false << false << "no token, probably offline";
        QTest::newRow("provider throws") << true << false << "no token, probably offline";
        QTest::newRow("a call is up") << true << true << "call in progress";
    }
    void recoveryWithoutATokenOrDuringACallTriesLater()
    {
        QFETCH(bool, provider);
        QFETCH(bool, onCall);
        QFETCH(QString, reason);
        Log::Capture log;
        if (provider) {
            useProvider();
            replies = {std::nullopt};
        }
        client->registerToken("tok");
        ready();
        client->handlePageEvent("status", "device unregistered");
        // The call comes up after the recovery was scheduled, so the check has to happen when the
        // timer fires and not when it is set.
        if (onCall)
            client->handlePageEvent("live", "CA1");
        clock->advance(3);
        settle();
        QVERIFY(log.contains("Registration lost (" + reason + "); registering again in 10 s"));
        // The throwing provider is asked once. During a call the recovery is put off before any
        // ask, so the count stays 0 there as well as without a provider.
        QCOMPARE(asks, provider && !onCall ? 1 : 0);
    }

    // Follows one line through the periodic check, a wake, further losses and the final
    // unregister. What the watchdog and the wake do depends on whether the line is registered at
    // that moment.
    void watchdogAndWake()
    {
        Log::Capture log;
        useProvider();
        client->registerToken("tok");
        ready();
        // Not registered: the watchdog schedules a recovery.
        clock->advance(300);
        QVERIFY(log.contains("Registration lost (watchdog); registering again in 3 s"));
        client->handlePageEvent("status", "device registered");
        // Registered: the watchdog leaves it, a wake refreshes the token 8 s later.
        log.clear();
        clock->advance(300);
        QVERIFY(!log.contains("Registration lost"));
        QVERIFY(*woke);
        (*woke)();
        // 7.9 s and then 0.1 s bracket the 8 s wait after a wake: no ask before it, exactly one at
        // it.
        clock->advance(7.9);
        settle();
        QCOMPARE(asks, 0);
        clock->advance(0.1);
        settle();
        QCOMPARE(asks, 1);
        // The registration still stands, so the new token is handed over with tvUpdateToken and
        // the line isn't registered afresh.
        QCOMPARE(scripts("tvUpdateToken"), QStringList{"window.tvUpdateToken([\"fresh\"][0]); undefined"});
        // Unregistered and woken: recovery.
        client->handlePageEvent("status", "device unregistered");
        client->handlePageEvent("status", "device registered");
        client->handlePageEvent("error", "53000 transport"); // lapse
        log.clear();
        client->handlePageEvent("status", "device registered");
        client->handlePageEvent("status", "device unregistered");
        // The registered status just before this loss set the delays back, so the recovery falls
        // due after 3 s.
        clock->advance(3);
        settle();
        log.clear();
        client->handlePageEvent("status", "device registered");
        client->unregister(TalvenorPresence::StopReason::notReady);
        QVERIFY(!*woke);
        // Unregistering has to cancel the watchdog as well as any retry, or the line would later
        // register itself again.
        QCOMPARE(clock->pendingCount(), 0);
        QCOMPARE(scripts("tvUnregister").size(), 1);
    }

    void tokenWillExpire_data()
    {
        QTest::addColumn<bool>("registered");
        QTest::newRow("registered: refresh") << true;
        QTest::newRow("unregistered: recovery") << false;
    }
    // A registered line asks for a token straight away. An unregistered one schedules a recovery
    // instead, and since the clock doesn't move here, the provider isn't asked.
    void tokenWillExpire()
    {
        QFETCH(bool, registered);
        Log::Capture log;
        useProvider();
        client->registerToken("tok");
        ready();
        if (registered)
            client->handlePageEvent("status", "device registered");
        client->handlePageEvent("tokenWillExpire", "");
        settle();
        QCOMPARE(asks, registered ? 1 : 0);
        QCOMPARE(log.contains("Registration lost (token expiring while unregistered)"), !registered);
    }

    void tokenRefreshTriesFourTimesThenLogsTheLapse()
    {
        Log::Capture log;
        useProvider();
        // Eight failures, four for each round. With fewer, the list would run out and the provider
        // would fall back to a successful "fresh" token.
        replies = {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                   std::nullopt};
        client->registerToken("tok");
        ready();
        client->handlePageEvent("status", "device registered");
        client->handlePageEvent("tokenWillExpire", "");
        settle();
        QCOMPARE(asks, 1);
        // The first try comes at once, then the waits grow by 8 s: tries fall at 0, 8, 24 and 48
        // s.
        const QList<double> waits{8, 16, 24};
        for (double wait : waits) {
            clock->advance(wait - 0.1);
            settle();
            // Taken 0.1 s before the try is due. A try that came early would already be in this
            // number, and the comparison below would then fail.
            const int before = asks;
            clock->advance(0.1);
            settle();
            QCOMPARE(asks, before + 1);
        }
        QCOMPARE(asks, 4);
        QCOMPARE(log.count("[VoiceClient] Token refresh failed; the registration will lapse"), 1);
        // Long enough to pass the watchdog as well. The page hasn't reported the line
        // unregistered, so nothing asks for a token again.
        clock->advance(600);
        settle();
        QCOMPARE(asks, 4);
        // The next "tokenWillExpire" starts over with four tries.
        client->handlePageEvent("tokenWillExpire", "");
        settle();
        // 48 s is 8 + 16 + 24, so one advance covers the three retries: ask 5 came at once, asks 6
        // to 8 follow here.
        clock->advance(48);
        settle();
        QCOMPARE(asks, 8);
        QCOMPARE(log.count("Token refresh failed"), 2);
    }

    // ---- audio ------------------------------------------------------------------------

    void phoneAudio_data()
    {
        QTest::addColumn<QVariant>("body");
        QTest::addColumn<QList<float>>("samples");
        // The rate is a QVariant so that rows can pass an integer, a double or text. The byte
        // arrays are given an explicit length because some contain a zero byte, which would
        // otherwise end them.
        auto body = [](const QByteArray& bytes, QVariant rate) {
            return QVariant(QVariantMap{{"pcm", QString::fromLatin1(bytes.toBase64())}, {"rate", rate}});
        };
        // The low byte comes first, so the pair reads 0x8000, which is -32768 as a signed 16-bit
        // value; divided by 32768 it gives -1.0.
        QTest::newRow("[0x00,0x80] is -1.0") << body(QByteArray("\x00\x80", 2), 48000) << QList<float>{-1.0f};
        // 0x4000 is 16384, and 16384 / 32768 is 0.5. 0x7fff gives 32767 / 32768, so the largest
        // positive sample stays just below 1.0.
        QTest::newRow("little-endian") << body(QByteArray("\x00\x40\xff\x7f", 4), 48000.0)
                                       << QList<float>{0.5f, 32767.0f / 32768.0f};
        // The first two bytes make the sample 1 and the odd third byte is ignored, not read as
        // half a sample.
        QTest::newRow("3 bytes: one sample") << body(QByteArray("\x01\x00\x05", 3), 48000) << QList<float>{1.0f / 32768.0f};
        QTest::newRow("1 byte") << body(QByteArray("\x01", 1), 48000) << QList<float>{};
        QTest::newRow("rate 0") << body(QByteArray("\x00\x80", 2), 0) << QList<float>{};
        QTest::newRow("negative rate") << body(QByteArray("\x00\x80", 2), -48000) << QList<float>{};
        // Text isn't converted, even when it spells a valid rate.
        QTest::newRow("rate as text") << body(QByteArray("\x00\x80", 2), QString("48000")) << QList<float>{};
        QTest::newRow("invalid Base64") << QVariant(QVariantMap{{"pcm", "AAC*"}, {"rate", 48000}}) << QList<float>{};
        QTest::newRow("pcm not text") << QVariant(QVariantMap{{"pcm", 5}, {"rate", 48000}}) << QList<float>{};
        QTest::newRow("not a dictionary") << QVariant(QString("AACA")) << QList<float>{};
    }
    void phoneAudio()
    {
        QFETCH(QVariant, body);
        QFETCH(QList<float>, samples);
        QList<float> got;
        int calls = 0;
        double rate = 0;
        client->onPhoneAudio = [&](std::span<const float> s, double r) {
            ++calls;
            // The span is only a view, so the samples are copied into a list that can be compared
            // after the callback has returned.
            got = QList<float>(s.begin(), s.end());
            rate = r;
        };
        client->receivePhoneAudio(body);
        // Unusable input must not reach the callback at all; calling it with an empty span would
        // fail this check.
        QCOMPARE(calls, samples.isEmpty() ? 0 : 1);
        QCOMPARE(got, samples);
        if (calls)
            QCOMPARE(rate, 48000.0);
    }

    // Sends audio in the ready, incoming, connecting and live states in turn. The first two must
    // send nothing, so a call that merely rings never receives meeting sound.
    void meetingAudioOnlyWhileConnectingOrLive()
    {
        client->registerToken("tok");
        ready();
        client->sendMeetingAudio("AAAA");
        client->handlePageEvent("incoming", "+1");
        client->sendMeetingAudio("AAAA");
        QVERIFY(scripts("tvMeetingAudio").isEmpty());
        client->rejectIncoming();
        client->connect("tok", {{"meetingConference", "room"}});
        client->sendMeetingAudio("AAAA");
        client->handlePageEvent("live", "CA1");
        client->sendMeetingAudio("AAAB");
        client->sendMeetingAudio("AA'); evil(); ('"); // never between the quotes
        // The Base64 text goes between single quotes without escaping, so text with other
        // characters is refused as a whole. Two of the three pieces sent during the call arrive.
        QCOMPARE(scripts("tvMeetingAudio"), (QStringList{"window.tvMeetingAudio('AAAA'); undefined",
                                                         "window.tvMeetingAudio('AAAB'); undefined"}));
    }

    // ---- ringing ----------------------------------------------------------------------

    void ringDecision()
    {
        client->registerToken("tok");
        ready();
        QCOMPARE(sounds->live, 0);
        client->handlePageEvent("incoming", "+1");
        QVERIFY(client->isRingWanted());
        QCOMPARE(sounds->live, 1);
        client->answerIncoming();
        // Silence comes with the answer itself, before the page reports "live", so the tone
        // doesn't sound over the start of the call.
        QCOMPARE(sounds->live, 0);
        QCOMPARE(scripts("tvAnswer").size(), 1);
        client->handlePageEvent("live", "CA1");
        client->handlePageEvent("disconnected", "");
        client->handlePageEvent("incoming", "+2");
        QCOMPARE(sounds->live, 1);
        client->handlePageEvent("disconnected", ""); // the caller gave up
        QCOMPARE(sounds->live, 0);
        client->handlePageEvent("incoming", "+3");
        QCOMPARE(sounds->live, 1);
        client->unregister(TalvenorPresence::StopReason::receiveCallsOff); // ringing no longer wanted
        QCOMPARE(sounds->live, 0);
    }

    // connect() loads a page without asking for a registration. An incoming event on such a page
    // is therefore not rung, whereas after registerToken() it is.
    void noRingWithoutAWantedRegistration()
    {
        client->connect("tok", {{"To", "1"}});
        ready();
        client->handlePageEvent("incoming", "+1");
        QVERIFY(!client->isRingWanted());
        QCOMPARE(sounds->live, 0);
    }

    void pvEvents()
    {
        client->registerToken("tok");
        ready();
        client->handlePageEvent("incoming", "+1");
        client->handlePageEvent("pvStatus", "cancel answered_elsewhere");
        // The word after "cancel" is kept as the reason. The status alone doesn't end the call, as
        // the state checked below is still incoming.
        QCOMPARE(client->lastCancelReason(), std::optional<QString>("answered_elsewhere"));
        client->handlePageEvent("pvCallError", "boom"); // not answered, not on a call: ignored
        QCOMPARE(client->state.get(), State::incoming("+1"));
        client->answerIncoming();
        // The same event now counts, because the call has been answered. Its empty detail gives
        // the default message.
        client->handlePageEvent("pvCallError", "");
        QCOMPARE(client->state.get(), State::failed("The call could not be set up."));
    }

    // ---- page kinds and the presence ----------------------------------------------------

    void theKindSwitchWaitsForTheRingingCall()
    {
        Log::Capture log;
        libraryText = QStringLiteral("/* library */");
        client->registerForIncoming(reply("tok"));
        QCOMPARE(page().kind, VoicePageKind::twilio);
        ready();
        client->handlePageEvent("incoming", "+1");
        // The account moves to the in-house engine while the call rings.
        useProvider();
        replies = {reply("tok2", {VoiceEngine::talvenor})};
        client->handlePageEvent("status", "device registered");
        // The expiry makes a registered line ask for a token, and the reply to that ask brings the
        // new engine list.
        client->handlePageEvent("tokenWillExpire", "");
        settle();
        QCOMPARE(pages.size(), size_t(1));
        QVERIFY(client->replacePageWhenIdle());
        QCOMPARE(log.count("[VoiceClient] The talvenor voice page waits for the call to end"), 1);
        QVERIFY(client->presence());
        client->handlePageEvent("disconnected", "");
        settle();
        QCOMPARE(pages.size(), size_t(2));
        // The old page is closed, not left beside the new one, so two pages can't both answer for
        // the line.
        QVERIFY(pages.front()->closed);
        QCOMPARE(page().kind, VoicePageKind::talvenor);
        QCOMPARE(page().library, libraryText);
        QVERIFY(log.contains("[VoiceClient] Loading the talvenor voice page in place of the twilio one"));
        QCOMPARE(client->state.get(), State::loading());
        // The new page starts the presence when it is ready.
        ready();
        QCOMPARE(scripts("tvPvStart").size(), 1);
        QCOMPARE(client->presence()->phase(), Phase::registering);
    }

    // Without the library the in-house page can't be loaded, so the client keeps Twilio registered
    // and makes no presence. Repeating the same reply must not repeat the log line.
    void aBuildWithoutTheLibraryStaysOnTwilioAndSaysSoOnce()
    {
        Log::Capture log;
        client->registerForIncoming(reply("tok", {VoiceEngine::talvenor}));
        client->registerForIncoming(reply("tok", {VoiceEngine::talvenor}));
        QCOMPARE(log.count("The account is on Talvenor Voice, but this build has no talvenor-voice.js: Twilio only"), 1);
        QCOMPARE(page().kind, VoicePageKind::twilio);
        QVERIFY(client->wantsRegistration());
        QVERIFY(!client->presence());
    }

    void theInHouseEngineAloneLoadsItsPage()
    {
        Log::Capture log;
        libraryText = QStringLiteral("/* library */");
        client->registerForIncoming(reply("tok", {VoiceEngine::talvenor}));
        // This flag concerns the Twilio registration. The wish to receive calls now lives in the
        // presence, so checking one of the two isn't enough.
        QVERIFY(!client->wantsRegistration());
        QCOMPARE(pages.size(), size_t(1));
        QCOMPARE(page().kind, VoicePageKind::talvenor);
        QVERIFY(client->presence() && client->presence()->wanted());
        ready();
        QVERIFY(scripts("tvRegister").isEmpty());
        QCOMPARE(scripts("tvPvStart").size(), 1);
        QVERIFY(log.contains("[VoiceClient] Talvenor Voice: registering"));
        // A ringing call from the in-house engine rings here too.
        client->handlePageEvent("incoming", "+1");
        QCOMPARE(sounds->live, 1);
        // The presence turns unavailable: Twilio registers again.
        useProvider();
        // The reply still names the in-house engine alone. Twilio comes back nevertheless, because
        // the presence has reported that it can't work here.
        replies = {reply("tok3", {VoiceEngine::talvenor})};
        client->handlePageEvent("pvUnavailable", "");
        settle();
        QVERIFY(log.contains("[VoiceClient] Talvenor Voice is unavailable here; Twilio registers again"));
        QVERIFY(log.contains("[VoiceClient] The token reply keeps Twilio again; registering"));
        QVERIFY(client->wantsRegistration());
    }

    // evaluate() returns whether the script reached a page. The presence must cope with false,
    // since it exists before its page is ready and, as the last lines show, after teardown too.
    void presenceHooksEvaluateOnlyOnAReadyInHousePage()
    {
        libraryText = QStringLiteral("/* library */");
        client->registerForIncoming(reply("tok", {VoiceEngine::talvenor}));
        QVERIFY(!client->presence()->evaluate("x()"));
        ready();
        QVERIFY(client->presence()->evaluate("x()"));
        QCOMPARE(page().scripts.last(), QStringLiteral("x()"));
        client->teardown();
        QVERIFY(!client->presence()->evaluate("y()"));
        QCOMPARE(client->presence()->phase(), Phase::off);
    }
};

// Provides the application object whose events settle() processes. The moc file is included below
// because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(VoiceClientTest)
#include "VoiceClientTest.moc"
