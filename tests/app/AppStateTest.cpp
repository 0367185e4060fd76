/*
 * Checks the application state object by itself: its starting values, how stored settings are read
 * and written back, the decisions it derives from them, and what its construction sets going. A
 * setting goes into the shared defaults store before the object is built, since construction reads
 * it; later assignments are looked for in that same store. Sign-in, cleanup settings, hot keys and
 * launch flags belong to the whole process, so tests set or reset them around each object. Account
 * tests combine a fake service with a virtual clock: answers are waited for in real time, while
 * timers move when the clock is advanced.
 */
#include "app/AppState.h"
#include "audio/AudioRecorder.h"
#include "recognition/TranscriptionService.h"
#include "foundation/DefaultsStore.h"
#include "fakes/FakeService.h"
#include "foundation/Log.h"
#include "platform/sim/SimDesktop.h"
#include "platform/sim/SimHotKeyBackend.h"
#include "recognition/LocalStreamingEngine.h"
#include "services/CustomWordsStore.h"
#include "services/KeychainService.h"
#include "services/UpdateService.h"
#include "foundation/SessionTokenStore.h"
#include "platform/sim/SimSecretBackend.h"

#include <QJsonObject>
#include "support/AwaitTask.h"
#include "support/TestEnv.h"

#include "phone/Ringtones.h"

#include <QScopeGuard>
#include <QTest>

#include <mutex>
#include <thread>

using namespace talvenor;
using Value = DefaultsStore::Value;

// Qt Test keeps the columns of a data table as meta types, so the optional store value has to be
// declared before it can be used in addColumn and QFETCH.
Q_DECLARE_METATYPE(std::optional<Value>)

namespace {
// Records what reaches an engine, in order, from whichever thread.
class RecordingEngine : public DictationEngine {
public:
    Subject<QString, bool>& partialPublisher() override { return partial; }
    Subject<QString>& transcriptionPublisher() override { return final; }
    void sendAudio(const QByteArray& data) override
    {
        // Audio arrives on the capture thread while the test thread reads the list, so both sides
        // take the same lock around it.
        std::lock_guard lock(mutex);
        blocks << data;
    }
    void commit() override {}
    void disconnect() override {}
    // Hands out a copy made under the lock, so the caller can compare it at leisure while more
    // blocks may still arrive.
    QList<QByteArray> received()
    {
        std::lock_guard lock(mutex);
        return blocks;
    }

private:
    Subject<QString, bool> partial;
    Subject<QString> final;
    std::mutex mutex;
    QList<QByteArray> blocks;
};

DefaultsStore& store() { return DefaultsStore::standard(); }

// The desktop's hot keys for the whole process: the manager binds to it at first use.
SimHotKeyBackend& hotKeys()
{
    // Built at the first call and kept until the process ends. HotKeyBackend::setShared is given a
    // bare pointer to it, so it has to outlive each AppState the tests create.
    static SimHotKeyBackend backend;
    return backend;
}

// Installs the account and version answers that a signed-in AppState asks for. Call it before the
// AppState is built, because construction may already send the first requests.
void serveAccount(test::FakeService& service)
{
    // All account queries share one address, so the handler tells them apart by the query text:
    // GetMe gets the user's settings, and whatever else is asked, the custom words included, gets
    // the list of modes.
    service.route("POST", "/graphql", [](const test::FakeRequest& request) {
        const QString query = request.json().object().value("query").toString();
        if (query.contains("GetMe"))
            return test::FakeResponse::json(QJsonDocument::fromJson(
                R"({"data":{"me":{"filterFillerWords":false,"cleanRumbles":true,"structuredOutputModeId":null}}})"));
        return test::FakeResponse::json(QJsonDocument::fromJson(R"({"data":{"modes":[{"id":"m1","name":"Notes"}]}})"));
    });
    // The test of a normal construction relies on this answer ending in the log line that says the
    // app is up to date.
    service.route("GET", "/api/version", [](const test::FakeRequest&) {
        return test::FakeResponse::json(QJsonDocument::fromJson(
            R"({"macos":{"latest":"0.0.1","minimum":"0.0.1","downloadUrl":"https://example.invalid/d"}})"));
    });
}

// Builds a mode that differs from the others just in id and slug, the two properties
// templateModesFilter varies.
ModeInfo mode(const char* id, std::optional<QString> slug)
{
    return ModeInfo{QString::fromLatin1(id), QStringLiteral("Name"), std::move(slug), std::nullopt, std::nullopt};
}
} // namespace

class AppStateTest : public QObject {
    Q_OBJECT
private:
    test::TestEnv env;
    SimDesktop desktop;

private slots:
    void initTestCase()
    {
        // Has to come before the first AppState, because the manager keeps the backend it finds at
        // first use.
        HotKeyBackend::setShared(&hotKeys());
        // With this flag an AppState starts no hot keys, update timer or meeting detector, which
        // keeps the remaining tests quiet. The one test that wants them replaces the flags and
        // puts these back.
        LaunchFlags::overrideForTesting(LaunchFlags::fromArguments({"-floaterPreview"}));
    }
    // Qt Test runs this before each test function and also before each data row, so rows start
    // from the same state.
    void init()
    {
        env.resetDefaults();
        // These objects outlive the AppState of a test. Without the reset, a row that signs in or
        // sets a key would change the cleanup route seen by the next one.
        AuthService::shared().isAuthenticated = false;
        CleanupSettings::shared().isEnabled = false;
        CleanupSettings::shared().hasAPIKey = false;
    }

    // The update checks sent to the closed port end before the next test, and before the
    // test's application goes away.
    void cleanup() { QTRY_COMPARE_WITH_TIMEOUT(UpdateService::shared().pendingChecks(), 0, 30000); }

    void initialValuesFromAnEmptyStore()
    {
        AppState s;
        QCOMPARE(s.isRecording.get(), false);
        QCOMPARE(s.currentMode.get(), Mode::talve);
        QCOMPARE(s.inputMode.get(), InputMode::clipboard);
        // The dictation meter starts with 40 bars at 0.1, the meeting meter with a single bar at
        // 0.0; the two share a type but not their starting values.
        QCOMPARE(s.levelMeter.levels.get(), QList<double>(40, 0.1));
        QCOMPARE(s.meetingLevelMeter.levels.get(), QList<double>(1, 0.0));
        QCOMPARE(s.filterFillerWords.get(), true);
        QCOMPARE(s.suggestionDismissRemainingSeconds.get(), 8);
        QCOMPARE(s.engineSelection.get(), EngineSelection::cloud);
        QCOMPARE(s.cloudSyncLocal.get(), false);
        QCOMPARE(s.resultAnchorEnabled.get(), true);
        QCOMPARE(s.preferredLanguageCode.get(), std::nullopt);
        QCOMPARE(s.detectMeetings.get(), true);
        // Off here because neither autoCleanup nor cleanupEnabled is stored; a stored
        // cleanupEnabled would change this default.
        QCOMPARE(s.autoCleanup.get(), false);
        QCOMPARE(s.learnWordsFromFixes.get(), true);
        QCOMPARE(s.ringForIncomingCalls.get(), true);
        QCOMPARE(s.processingLabel.get(), QStringLiteral("Formatting"));
        QCOMPARE(s.resultTitle.get(), QStringLiteral("Inserted"));
        QCOMPARE(s.streamStabilizer.lockAfter, 2.0);
        QCOMPARE(s.remoteKeystrokes.gapMilliseconds, 2);
        QCOMPARE(s.codeEditorBundles, (QStringList{"com.microsoft.VSCode", "com.todesktop.230313mzl4w4u92"}));
        QCOMPARE(s.meetingPhase.get(), AppState::MeetingPhase::idle);
        QCOMPARE(s.callPhase.get(), AppState::CallPhase::idle);
        QCOMPARE(s.bridgePhase.get(), AppState::BridgePhase::off);
        QCOMPARE(s.meetingMicrophoneState.get(), MeetingMicrophone::State::off);
        QCOMPARE(s.meetingMicrophoneDriverStatus.get(), MeetingMicrophoneDriver::Status::unavailable);
        QVERIFY(s.activeEngine.load() == nullptr);
        QVERIFY(!s.localSyncCollecting.load());
        QVERIFY(s.apiService && s.historyStore);
        // Reading the settings writes none of them.
        QVERIFY(!store().contains("dictationEngine"));
        // A default written at construction would look like a choice of the user from then on, so
        // the keys have to stay absent.
        QVERIFY(!store().contains("resultAnchorEnabled"));
    }

    // Each row stores one value under one key and names the field that should show it. The rows
    // with a wrong type or an unlisted text fix what the reader falls back to.
    void persistedSettingsAreRead_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<std::optional<Value>>("stored");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QVariant>("expected");
        // Taking the expectation as a QVariant lets Boolean and text settings share one column.
        auto row = [](const char* name, const char* key, std::optional<Value> v, const char* field, QVariant e) {
            QTest::newRow(name) << QString(key) << v << QString(field) << e;
        };
        row("engine local", "dictationEngine", Value(QString("local")), "engine", "local");
        // The raw value is matched with its letter case: Local is not local, so the engine falls
        // back to cloud just as for an empty or unlisted text.
        row("engine Local", "dictationEngine", Value(QString("Local")), "engine", "cloud");
        row("engine empty", "dictationEngine", Value(QString("")), "engine", "cloud");
        row("engine other", "dictationEngine", Value(QString("cloudy")), "engine", "cloud");
        row("engine cloud", "dictationEngine", Value(QString("cloud")), "engine", "cloud");
        row("engine stored as a Boolean", "dictationEngine", Value(true), "engine", "cloud");
        row("cloudSync true", "cloudSyncLocal", Value(true), "cloudSyncLocal", true);
        // This setting accepts the text YES as true, unlike resultAnchorEnabled below, which takes
        // a real Boolean or keeps its default.
        row("cloudSync text YES", "cloudSyncLocal", Value(QString("YES")), "cloudSyncLocal", true);
        row("anchor false", "resultAnchorEnabled", Value(false), "resultAnchorEnabled", false);
        // The default is true and the stored text is not a Boolean, so the text false does not
        // switch the anchor off. The number 0 in the next row is passed over in the same way.
        row("anchor as text", "resultAnchorEnabled", Value(QString("false")), "resultAnchorEnabled", true);
        row("anchor as number 0", "resultAnchorEnabled", Value(qint64(0)), "resultAnchorEnabled", true);
        row("detect false", "detectMeetings", Value(false), "detectMeetings", false);
        row("learn false", "learnWordsFromFixes", Value(false), "learnWordsFromFixes", false);
        row("ring text", "ringForIncomingCalls", Value(QString("no")), "ringForIncomingCalls", true);
        row("language deu", "preferredLanguageCode", Value(QString("deu")), "preferredLanguageCode", "deu");
        // A language code is not checked against the list of languages; an unlisted text is handed
        // through as it was stored.
        row("language unknown kept", "preferredLanguageCode", Value(QString("xyz")), "preferredLanguageCode", "xyz");
        // A value that is not text counts as no language at all and is not turned into text, so
        // the integer 5 does not become the code 5.
        row("language stored as an integer is none", "preferredLanguageCode", Value(qint64(5)), "preferredLanguageCode", "<none>");
        row("language stored as a double is none", "preferredLanguageCode", Value(2.5), "preferredLanguageCode", "<none>");
        row("language stored as a Boolean is none", "preferredLanguageCode", Value(true), "preferredLanguageCode", "<none>");
        row("language stored as data is none", "preferredLanguageCode", Value(QByteArray("eng")), "preferredLanguageCode", "<none>");
        // A listed ringtone is kept; one no longer listed falls back to the default.
        row("ringtone listed", "ringtone", Value(QString("app:Marimba")), "ringtoneID", "app:Marimba");
        // The expectation asks Ringtones for its default, so the row holds whichever tone that is.
        row("ringtone gone", "ringtone", Value(QString("chime")), "ringtoneID", Ringtones::defaultID());
    }

    void persistedSettingsAreRead()
    {
        QFETCH(QString, key);
        QFETCH(std::optional<Value>, stored);
        QFETCH(QString, field);
        QFETCH(QVariant, expected);
        // Every row supplies a value, so the optional is opened without a check. Storing has to
        // come before the AppState is built, because it reads its settings then.
        store().set(key, *stored);
        AppState s;
        // Stays invalid when a row names a field that the chain below does not know, and the
        // comparison at the end then fails instead of passing unnoticed.
        QVariant actual;
        if (field == "engine")
            actual = EngineSelections::rawValue(s.engineSelection.get());
        else if (field == "cloudSyncLocal")
            actual = s.cloudSyncLocal.get();
        else if (field == "resultAnchorEnabled")
            actual = s.resultAnchorEnabled.get();
        else if (field == "detectMeetings")
            actual = s.detectMeetings.get();
        else if (field == "learnWordsFromFixes")
            actual = s.learnWordsFromFixes.get();
        else if (field == "ringForIncomingCalls")
            actual = s.ringForIncomingCalls.get();
        else if (field == "preferredLanguageCode")
            actual = s.preferredLanguageCode.get().value_or("<none>");
        else if (field == "ringtoneID")
            actual = s.ringtoneID.get();
        QCOMPARE(actual, expected);
    }

    // The older cleanupEnabled setting supplies the value until autoCleanup has been assigned
    // once; from then on the key autoCleanup decides alone.
    void autoCleanupFallsBackToTheCleanupSettingUntilAssigned()
    {
        store().setBool("cleanupEnabled", true);
        {
            // The inner scope ends the first object, so the second can know the choice from the
            // store alone.
            AppState s;
            QCOMPARE(s.autoCleanup.get(), true);
            s.autoCleanup = false;
        }
        QCOMPARE(store().storedBool("autoCleanup"), std::optional<bool>(false));
        AppState again;
        // cleanupEnabled is still true in the store at this point, so false shows that the key
        // autoCleanup takes precedence.
        QCOMPARE(again.autoCleanup.get(), false);
    }

    void everyAssignmentIsWrittenAndAnnounced()
    {
        AppState s;
        int announcements = 0;
        // Both subscriptions are made after construction, so nothing the constructor does is
        // counted.
        auto sub = s.objectWillChange.subscribe([&] { ++announcements; });
        QStringList written;
        auto keys = store().changed().subscribe([&](const QString& k) { written << k; });
        s.engineSelection = EngineSelection::cloud; // unchanged, still written
        s.cloudSyncLocal = false;
        s.resultAnchorEnabled = true;
        s.preferredLanguageCode = QStringLiteral("fin");
        // Clearing the language removes its key but is reported as a change like the assignment
        // before it, which is why the key stands twice in the expected list.
        s.preferredLanguageCode = std::nullopt;
        QCOMPARE(written, (QStringList{"dictationEngine", "cloudSyncLocal", "resultAnchorEnabled",
                                       "preferredLanguageCode", "preferredLanguageCode"}));
        QCOMPARE(store().string("dictationEngine"), std::optional<QString>("cloud"));
        QVERIFY(!store().contains("preferredLanguageCode"));
        // One announcement for each of the five assignments, including the three that set the
        // value the field already had.
        QCOMPARE(announcements, 5);
    }

    void floaterExpandedRestartsTheCountdownOnlyOnChangeWhileSuggesting()
    {
        AppState s;
        // Three differs from the starting value of 8, so a countdown that began afresh would be
        // noticed.
        s.suggestionDismissRemainingSeconds = 3;
        s.floaterExpanded = true; // suggestions not shown
        QCOMPARE(s.suggestionDismissRemainingSeconds.get(), 3);
        s.showSuggestions = true;
        s.floaterExpanded = true; // same value
        // Neither showing the suggestions nor assigning the same value starts the timer; it takes
        // a real change of floaterExpanded while they are shown.
        QVERIFY(!s.suggestionDismissTimer.isScheduled());
        s.floaterExpanded = false;
        // The countdown resumes from the seconds left.
        QVERIFY(s.suggestionDismissTimer.isScheduled());
        QCOMPARE(s.suggestionDismissRemainingSeconds.get(), 3);
    }

    // The columns are the inputs of the decision and the expected route. The account wins when
    // signed in; otherwise the user's own provider needs to be enabled and to have a key.
    void cleanupRoute_data()
    {
        QTest::addColumn<bool>("automatic");
        QTest::addColumn<bool>("autoCleanup");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<bool>("cleanupEnabled");
        QTest::addColumn<bool>("hasKey");
        // Kept as an int so that the enum needs no meta type of its own.
        QTest::addColumn<int>("route");
        // Signed in and with a key, yet no route: for an automatic cleanup the autoCleanup switch
        // is decided first.
        QTest::newRow("automatic, auto off, signed in") << true << false << true << true << true << int(CleanupRoute::none);
        // The same switch is off here, but the user asked for the cleanup, so it does not count.
        QTest::newRow("asked, signed in, auto off") << false << false << true << false << false << int(CleanupRoute::account);
        QTest::newRow("automatic, auto on, signed in") << true << true << true << false << false << int(CleanupRoute::account);
        QTest::newRow("signed out, vendor with key") << false << false << false << true << true << int(CleanupRoute::ownProvider);
        // This row and the next each lack one half of what the own provider needs, the key here
        // and the enabling there, and both end without a route.
        QTest::newRow("signed out, enabled, no key") << false << true << false << true << false << int(CleanupRoute::none);
        QTest::newRow("signed out, key, not enabled") << false << true << false << false << true << int(CleanupRoute::none);
    }

    void cleanupRoute()
    {
        QFETCH(bool, automatic);
        QFETCH(bool, autoCleanup);
        QFETCH(bool, signedIn);
        QFETCH(bool, cleanupEnabled);
        QFETCH(bool, hasKey);
        QFETCH(int, route);
        AppState s;
        s.autoCleanup = autoCleanup;
        AuthService::shared().isAuthenticated = signedIn;
        CleanupSettings::shared().isEnabled = cleanupEnabled;
        CleanupSettings::shared().hasAPIKey = hasKey;
        QCOMPARE(int(s.cleanupRoute(true, automatic)), route);
        QCOMPARE(int(s.cleanupRoute(false, automatic)), route); // where the dictation ran changes nothing
        // canAutoClean has no parameter for an automatic run, so it is compared just in the rows
        // where the user asked: it is true exactly when those have a route.
        if (!automatic)
            QCOMPARE(s.canAutoClean(), route != int(CleanupRoute::none));
    }

    void syncsLocalDictationsNeedsBothSettingAndSignIn()
    {
        AppState s;
        s.cloudSyncLocal = true;
        // The setting alone is not enough while signed out; the last check covers the opposite
        // case, signed in with the setting off.
        QVERIFY(!s.syncsLocalDictations());
        AuthService::shared().isAuthenticated = true;
        QVERIFY(s.syncsLocalDictations());
        s.cloudSyncLocal = false;
        QVERIFY(!s.syncsLocalDictations());
    }

    void templateModesFilter()
    {
        AppState s;
        // The filter looks at the exact letters. The slug talve drops a1 and the id drops
        // builtin-x, while Talve and Builtin-y stay; a mode without a slug stays too.
        s.availableModes = {mode("a1", QString("talve")), mode("builtin-x", QString("email")),
                            mode("Builtin-y", QString("notes")), mode("plain", std::nullopt),
                            mode("m2", QString("Talve"))};
        QStringList ids;
        for (const ModeInfo& m : s.templateModes())
            ids << m.id;
        // The modes that are left keep the order in which they were given.
        QCOMPARE(ids, (QStringList{"Builtin-y", "plain", "m2"}));
    }

    // A code found in the list gives its English name and one that is not found is returned in
    // capitals. DEU is not found, since the list has deu, and so comes back as DEU; an empty code
    // stays empty.
    void displayName_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("name");
        QTest::newRow("known") << "deu" << "German";
        QTest::newRow("last") << "zho" << "Chinese";
        QTest::newRow("capitals") << "DEU" << "DEU";
        QTest::newRow("unknown") << "xyz" << "XYZ";
        QTest::newRow("empty") << "" << "";
    }
    void displayName()
    {
        QFETCH(QString, code);
        QFETCH(QString, name);
        QCOMPARE(AppState::displayName(code), name);
    }

    void languagesAndRawValues()
    {
        QCOMPARE(int(transcriptionLanguages.size()), 18);
        QCOMPARE(transcriptionLanguages.front(), (TranscriptionLanguage{"eng", "English"}));
        // The raw text is not the enumerator's name: Auto Paste stands for clipboard. Raw texts
        // are matched with their letter case, so auto paste gives nothing.
        QCOMPARE(InputModes::fromRawValue("Auto Paste"), std::optional<InputMode>(InputMode::clipboard));
        QCOMPARE(InputModes::fromRawValue("Streaming"), std::optional<InputMode>(InputMode::streaming));
        QCOMPARE(InputModes::fromRawValue("auto paste"), std::nullopt);
        QCOMPARE(Modes::fromRawValue("Voice"), std::optional<Mode>(Mode::voice));
        // The enumerator is called talve, but that spelling is not its raw text, so the conversion
        // gives nothing.
        QCOMPARE(Modes::fromRawValue("talve"), std::nullopt);
        QCOMPARE(EngineSelections::fromRawValue("local"), std::optional<EngineSelection>(EngineSelection::local));
        QCOMPARE(EngineSelections::fromRawValue("Local"), std::nullopt);
    }

    void headlessConstructionStartsNoStandingWork()
    {
        test::FakeService service;
        // Declared after the service it points to, so it is destroyed first and the host goes back
        // before the service ends.
        test::ServiceHostOverride host(service);
        serveAccount(service);
        AuthService::shared().isAuthenticated = true;
        // Installed before the AppState so that the timers made during construction run on virtual
        // time.
        VirtualClock::Installed vc;
        AppState s;
        vc.clock.advance(0);
        QVERIFY(hotKeys().registrations().empty());
        QVERIFY(!s.updateCheckTimer.isScheduled());
        QVERIFY(!s.meetingDetector.isRunning());
        // Signed in at construction: the account's settings load once (me, then modes),
        // and again at every later sign-in; a sign-out alone loads nothing.
        // (The words store's own refresh after each load is not counted.)
        const auto settingsLoads = [&] {
            int n = 0;
            for (const auto& request : service.requests("/graphql"))
                n += request.json().object().value("query").toString().contains("customWords") ? 0 : 1;
            return n;
        };
        // One load is two requests, me and then modes. They travel over a real connection, so the
        // count is waited for.
        QTRY_COMPARE(settingsLoads(), 2);
        // The first load has to be finished before the sign-out below, because an answer that
        // lands after a sign-out is dropped.
        QTRY_VERIFY(!s.availableModes.get().empty());
        AuthService::shared().isAuthenticated = false;
        // Lets the reactions to the sign-out run before the next sign-in, so the two are seen as
        // separate changes.
        vc.clock.advance(0);
        AuthService::shared().isAuthenticated = true;
        vc.clock.advance(0);
        // Two requests from construction and two from the second sign-in make four; a load at the
        // sign-out would have pushed the count higher.
        QTRY_COMPARE(settingsLoads(), 4);
        QCOMPARE(service.requests("/api/version").size(), 0);
    }

    // The server refuses the session (401) while the account's settings and words are on
    // their way: the answers that land afterwards are dropped, and nothing after the
    // sign-out goes out with the refused token.
    void signOutOn401DropsTheAccountAnswersStillInFlight_data()
    {
        QTest::addColumn<QString>("held"); // the answer in flight at the sign-out
        QTest::newRow("the settings answer") << "GetMe";
        QTest::newRow("the words answer") << "customWords";
        // This word occurs in no query, so no answer is held back in this row; it makes GetMe fail
        // instead.
        QTest::newRow("a failed load's retry") << "retry";
    }
    void signOutOn401DropsTheAccountAnswersStillInFlight()
    {
        QFETCH(QString, held);
        // Declared before the guard, so the guard runs first and uninstalls the backend while it
        // still exists.
        SimSecretBackend secrets;
        SecretBackend::install(&secrets);
        SessionTokenStore::install(&KeychainService::shared());
        // A failed check returns from the test at once, so the shared stores are restored by a
        // guard. The session is cleared before the stores are uninstalled.
        auto uninstall = qScopeGuard([] {
            CustomWordsStore::shared().words = std::vector<CustomWord>{};
            KeychainService::shared().clearSession();
            SessionTokenStore::install(nullptr);
            SecretBackend::install(nullptr);
        });
        QVERIFY(test::await(KeychainService::shared().saveSession("tok-expired", "u1", "ada@example.org")));
        // The user's own word stands both in memory and in the store, so an account answer that
        // overwrote either one would show.
        CustomWordsStore::shared().words = std::vector<CustomWord>{CustomWord{QUuid::createUuid(), "Mine", {}}};
        store().setData("customWords", R"([{"word":"Mine","heardAs":[]}])");

        test::FakeService service;
        test::ServiceHostOverride host(service);
        service.route("POST", "/graphql", [&](const test::FakeRequest& request) {
            const QString query = request.json().object().value("query").toString();
            test::FakeResponse answer;
            if (query.contains("GetMe"))
                answer = held == "retry" ? test::FakeResponse::withStatus(503)
                                         : test::FakeResponse::json(QJsonDocument::fromJson(
                                               R"({"data":{"me":{"filterFillerWords":false,"cleanRumbles":true}}})"));
            else if (query.contains("customWords"))
                answer = test::FakeResponse::json(
                    QJsonDocument::fromJson(R"({"data":{"customWords":[{"word":"Theirs","heardAs":[]}]}})"));
            else
                answer = test::FakeResponse::json(QJsonDocument::fromJson(R"({"data":{"modes":[{"id":"m1","name":"Notes"}]}})"));
            // The name of the row doubles as the text searched for: the answer to the matching
            // query is prepared now but sent later, at releaseHeld.
            return query.contains(held) ? test::FakeResponse::heldBack(answer) : answer;
        });
        Log::Capture log;
        VirtualClock::Installed vc;
        AuthService::shared().isAuthenticated = true;
        AppState s;
        vc.clock.advance(0);
        // The retry row waits for the first load to fail, which leaves its second try pending on
        // the virtual clock. The other rows wait until the one answer is held.
        if (held == "retry")
            QTRY_VERIFY(log.contains("[AppState] Failed to load user settings: "));
        else
            QTRY_COMPARE(service.heldCount(), 1);
        // Divides the requests made before the sign-out from those after it; the loop further down
        // starts at this index.
        const int before = int(service.requests("/graphql").size());
        // Shows that requests did carry the token while signed in, without which its absence later
        // would prove nothing.
        for (const auto& request : service.requests("/graphql"))
            QCOMPARE(request.header("Authorization"), QByteArray("Bearer tok-expired"));

        // The transcription server refuses the session: the program signs out.
        TranscriptionService::transcriptionAuthError().send();
        QTRY_VERIFY(!AuthService::shared().isAuthenticated.get());
        QCOMPARE(KeychainService::shared().getSessionToken(), std::nullopt);
        QCOMPARE(service.releaseHeld(), held == "retry" ? 0 : 1);
        // Moves past the time at which a retry planned before the sign-out would be due.
        vc.clock.advance(AppState::settingsRetrySeconds + 1);
        if (held != "retry")
            QTRY_VERIFY(log.contains("the session ended while they loaded"));
        // A second full wait catches a retry that the late answer itself might have planned.
        vc.clock.advance(AppState::settingsRetrySeconds + 1);
        QTest::qWait(200); // anything late would have been sent by now

        // Nothing after the sign-out carries the refused token, and nothing more is asked.
        const auto requests = service.requests("/graphql");
        for (qsizetype i = before; i < requests.size(); ++i) {
            QVERIFY2(!requests[i].hasHeader("Authorization"), qPrintable(requests[i].json().toJson()));
            const QString query = requests[i].json().object().value("query").toString();
            QVERIFY2(!query.contains("GetMe") && !query.contains("GetModes") && !query.contains("customWords"),
                     qPrintable(query));
        }
        // The signed-out user's settings keep their own words; the account's never land.
        QCOMPARE(*store().data("customWords"), QByteArray(R"([{"word":"Mine","heardAs":[]}])"));
        QCOMPARE(CustomWordsStore::shared().words.get().size(), size_t(1));
        QCOMPARE(CustomWordsStore::shared().words.get().front().word, QString("Mine"));
        // In the other rows the settings may have landed before the sign-out, so this is checked
        // only where that answer was held. The answer says cleanRumbles is true, so false means it
        // was not applied.
        if (held == "GetMe") {
            QVERIFY(s.availableModes.get().empty());
            QCOMPARE(s.cleanRumbles.get(), false);
        }
        QCOMPARE(log.count("tok-expired"), 0);
    }

    void audioSinkFeedsTheActiveEngineAndTheSyncBuffer()
    {
        AppState s;
        QVERIFY(s.audioRecorder && s.transcriptionService && s.localEngine);
        // Sends from another thread, as a capture does, and joins it straight away, so delivery is
        // over before the checks that follow.
        auto sendFromCaptureThread = [&](const QByteArray& block) {
            std::thread([&] { s.audioRecorder->audioDataSubject().send(block); }).join();
        };
        sendFromCaptureThread("dropped: nobody listens");

        RecordingEngine engine;
        s.activeEngine = &engine;
        s.localSyncCollecting = true;
        sendFromCaptureThread(QByteArray("\x01\x02\x03\x04", 4));
        sendFromCaptureThread(QByteArray("\x05\x06\x07\x08", 4));
        // The engine gets the blocks one by one, while the sync buffer holds the same eight bytes
        // joined together.
        QCOMPARE(engine.received(), (QList<QByteArray>{QByteArray("\x01\x02\x03\x04", 4), QByteArray("\x05\x06\x07\x08", 4)}));
        QCOMPARE(s.localSyncBuffer.data, QByteArray("\x01\x02\x03\x04\x05\x06\x07\x08", 8));

        // The AppState holds a bare pointer to the engine, which is destroyed before it at the end
        // of the test, so the pointer is taken back here.
        s.activeEngine = nullptr;
        s.localSyncCollecting = false;
        sendFromCaptureThread("dropped again");
        QCOMPARE(engine.received().size(), 2);
        QCOMPARE(s.localSyncBuffer.data.size(), 8);
    }

    void cloudAddressesAndStructuredOutputReachTheController()
    {
        AppState s;
        s.transcriptionService->audioURLPublisher().send("https://example.invalid/a.wav");
        s.transcriptionService->structuredOutputPublisher().send("# Notes");
        // What the service publishes reaches these fields through the event loop, so they are
        // waited for instead of read at once.
        QTRY_COMPARE(s.currentAudioURL, std::optional<QString>("https://example.invalid/a.wav"));
        QTRY_COMPARE(s.lastStructuredOutput.get(), QStringLiteral("# Notes"));
    }

    void normalConstructionStartsHotkeysUpdatesAndDetector()
    {
        // Without the preview flag, construction registers the hot keys, checks for updates and
        // starts the detector.
        LaunchFlags::overrideForTesting(LaunchFlags::fromArguments({}));
        test::FakeService service;
        test::ServiceHostOverride host(service);
        serveAccount(service);
        VirtualClock::Installed vc;
        Log::Capture log;
        {
            AppState s;
            // Both shortcuts are grabbed on the desktop.
            QVERIFY(hotKeys().idFor(49, 0x800));
            QVERIFY(hotKeys().idFor(49, 0xA00));
            QVERIFY(s.meetingDetector.isRunning());
            QTRY_COMPARE(log.count("[AppState] App is up to date"), 1);
            // Waits until the first check has recorded itself before the clock moves on to the
            // next one.
            QTRY_VERIFY(store().object("lastUpdateCheck").has_value());
            // Five minutes of virtual time bring the second check, with no real waiting beyond the
            // request itself.
            vc.clock.advance(300);
            QTRY_COMPARE(log.count("[AppState] App is up to date"), 2);
        }
        // The flags belong to the whole process, so the ones set in initTestCase are put back once
        // the AppState is gone.
        LaunchFlags::overrideForTesting(LaunchFlags::fromArguments({"-floaterPreview"}));
    }
};

// Creates the application whose event loop the waiting checks need. The moc file is included below
// because the test class is declared in this source file.
QTEST_MAIN(AppStateTest)
#include "AppStateTest.moc"
