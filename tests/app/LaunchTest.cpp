/*
 * Runs the application's launch sequence on a simulated desktop and checks what it asks, shows,
 * logs and stores. The launch helper prepares the desktop, builds the state and the delegate, and
 * starts the delegate; a local fake service answers the update checks. Launch delays run on a
 * virtual clock that tests advance by hand, while service answers and late permission answers take
 * real time and are awaited with QTRY macros. Settings and sign-in state are shared by the whole
 * process, so init resets them before each test row.
 */
#include "app/AppDelegate.h"
#include "app/AppState.h"
#include "foundation/DefaultsStore.h"
#include "foundation/Log.h"
#include "platform/sim/SimDesktop.h"
#include "services/UpdateService.h"
#include "support/TestEnv.h"

#include "fakes/FakeService.h"
#include <QTest>

#include <cstdio>
#include <unistd.h>

using namespace talvenor;

// The launch sequence writes standard output into the log file; keep a copy of the
// test's own standard output and put it back after each launch.
class StdoutGuard {
public:
    // The copies are taken on construction, so the guard has to exist before the launch redirects
    // the two streams.
    StdoutGuard() : out_(dup(STDOUT_FILENO)), err_(dup(STDERR_FILENO)) {}
    ~StdoutGuard()
    {
        // Text still buffered belongs to the log file. Flushing after the dup2 calls would send it
        // to the test's own output.
        std::fflush(stdout);
        std::fflush(stderr);
        // dup2 closes the redirected descriptor and puts the saved one in its place, after which
        // the copies are no longer needed and are closed.
        dup2(out_, STDOUT_FILENO);
        dup2(err_, STDERR_FILENO);
        close(out_);
        close(err_);
    }

private:
    int out_;
    int err_;
};

class LaunchTest : public QObject {
    Q_OBJECT
private:
    // Members are built in this order and destroyed in reverse, so the host override goes before
    // the server it refers to, and the environment goes last.
    test::TestEnv env;
    std::unique_ptr<test::FakeService> server;
    std::unique_ptr<test::ServiceHostOverride> host;
    // The route handler reads these fields when a request arrives, so a test sets its answer
    // before it calls launch.
    QByteArray versionAnswer;
    int versionStatus = 200;
    int versionRequests = 0;

    // Holds everything one launch needs, in an order that matters: the delegate is destroyed
    // before the state its hook returns, and both before the clock and the desktop. The log
    // capture exists as soon as the struct does, so it also sees the first lines of the launch.
    struct Launch {
        SimDesktop desktop;
        VirtualClock::Installed vc;
        std::unique_ptr<AppState> state;
        int onboardingShown = 0;
        int manifestRefreshes = 0;
        std::unique_ptr<AppDelegate> delegate;
        Log::Capture log;
    };

    // Runs one launch and returns it still alive, so that the test can move the clock and look at
    // the desktop. The prepare callback runs before the state and the delegate exist, so they find
    // the desktop already in its starting condition.
    std::unique_ptr<Launch> launch(const QStringList& arguments,
                                   std::function<void(SimDesktop&)> prepare = {})
    {
        // The flags are replaced for the whole process, and this happens before any application
        // object is built.
        LaunchFlags::overrideForTesting(LaunchFlags::fromArguments(arguments));
        auto l = std::make_unique<Launch>();
        // An empty std::function converts to false, which is the case when the caller passes no
        // preparation.
        if (prepare)
            prepare(l->desktop);
        l->state = std::make_unique<AppState>();
        // This timer is cancelled so that checks it might start do not mix with those of the
        // launch sequence.
        l->state->updateCheckTimer.cancel();
        // The hooks keep a plain pointer because the unique_ptr is moved out on return. The Launch
        // object itself stays at the same heap address.
        Launch* raw = l.get();
        l->delegate = std::make_unique<AppDelegate>(AppDelegate::Hooks{
            [raw] { return raw->state.get(); },
            [raw] { ++raw->onboardingShown; },
            [raw] { ++raw->manifestRefreshes; },
        });
        // The guard lives until launch returns, so the test's checks print to the real output
        // again.
        StdoutGuard guard;
        l->delegate->applicationDidFinishLaunching();
        return l;
    }

private slots:
    void initTestCase()
    {
        server = std::make_unique<test::FakeService>();
        // The answer is put together per request from the current fields, and the counter tells a
        // test how many checks were sent.
        server->route("GET", "/api/version", [this](const test::FakeRequest&) {
            ++versionRequests;
            return test::FakeResponse::text(versionAnswer, versionStatus, "application/json");
        });
        // From here on the application's service requests go to the fake server, which therefore
        // has to exist first.
        host = std::make_unique<test::ServiceHostOverride>(*server);
    }

    void init()
    {
        // Clears the cached update result and the onboarding flag that an earlier row may have
        // stored.
        env.resetDefaults();
        AuthService::shared().isAuthenticated = false;
        // The default answer counts as up to date, so tests about other things see no update
        // alert.
        versionAnswer = R"({"macos":{"latest":"0.1.0","minimum":"0.0.1","downloadUrl":"https://example.invalid/d"}})";
        versionStatus = 200;
        versionRequests = 0;
    }

    // Every update check a launch sent is answered before the next test, and before the
    // test's application goes away.
    void cleanup() { QTRY_COMPARE_WITH_TIMEOUT(UpdateService::shared().pendingChecks(), 0, 30000); }

    // A flag counts only if the whole argument matches, with a single dash and no value attached.
    // The floater preview is also headless, while the two meeting tests are headless without being
    // a floater preview.
    void launchFlagsMatchWholeArguments_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("floater");
        QTest::addColumn<bool>("headless");
        QTest::newRow("none") << QStringList{"talvenor"} << false << false;
        QTest::newRow("floater") << QStringList{"talvenor", "-floaterPreview"} << true << true;
        QTest::newRow("double dash") << QStringList{"talvenor", "--floaterPreview"} << false << false;
        QTest::newRow("with value") << QStringList{"talvenor", "-floaterPreview=1"} << false << false;
        QTest::newRow("mic test") << QStringList{"talvenor", "-meetingMicTest"} << false << true;
        QTest::newRow("file test") << QStringList{"talvenor", "-meetingFileTest"} << false << true;
    }
    void launchFlagsMatchWholeArguments()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, floater);
        QFETCH(bool, headless);
        const LaunchFlags f = LaunchFlags::fromArguments(arguments);
        QCOMPARE(f.isFloaterPreview, floater);
        QCOMPARE(f.isHeadless, headless);
    }

    void headlessLaunchSkipsWhatNeedsAUser()
    {
        // Both permissions are left open, so a normal launch would ask about each of them.
        auto l = launch({"-floaterPreview"}, [](SimDesktop& d) {
            d.permissions.microphone = MicrophoneAuthorization::notDetermined;
            d.permissions.accessibilityTrusted = false;
        });
        // Five seconds pass the microphone request at 0.5, the guide at 1 and the phone refresh at
        // 3, so a step that was only delayed would show up too.
        l->vc.clock.advance(5);
        QCOMPARE(l->desktop.permissions.microphoneRequests, 0);
        QCOMPARE(l->desktop.permissions.accessibilityChecks, 0);
        QCOMPARE(l->desktop.app.policyHistory, std::vector<ActivationPolicy>{ActivationPolicy::accessory});
        // The line appears although the microphone is set to notDetermined. It marks the path
        // taken here and not an answer from the user.
        QVERIFY(l->log.contains("[Permissions] Microphone access granted"));
        QCOMPARE(l->onboardingShown, 0);
        // The manifest refresh needs no user, so it runs in a headless launch as well.
        QCOMPARE(l->manifestRefreshes, 1);
        // A finished update check stores its time under this key, so its absence shows that none
        // has been recorded.
        QVERIFY(!DefaultsStore::standard().contains(UpdateService::lastCheckKey));
    }

    void phoneRefreshRunsThreeSecondsLaterWhenSignedIn_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::newRow("signed in") << true;
        QTest::newRow("signed out") << false;
    }
    void phoneRefreshRunsThreeSecondsLaterWhenSignedIn()
    {
        QFETCH(bool, signedIn);
        AuthService::shared().isAuthenticated = signedIn;
        // A headless launch keeps permission questions and the guide out of this test.
        auto l = launch({"-meetingFileTest"});
        l->vc.clock.advance(2.9);
        QVERIFY(!l->state->authCancellable); // the readiness refresh subscribes to the account first
        // 2.9 and 0.1 add up to the three seconds, so the two checks stand just before and right
        // at the moment of the refresh.
        l->vc.clock.advance(0.1);
        // The subscription serves as the sign that the refresh ran. Signed out, it stays empty
        // after the full delay.
        QCOMPARE(bool(l->state->authCancellable), signedIn);
    }

    // Every state except authorized leads to a request, including denied and restricted. The enum
    // travels as an int because the column has that type.
    void microphoneNotAuthorisedAsksAsARegularApplication_data()
    {
        QTest::addColumn<int>("initial");
        QTest::addColumn<bool>("grant");
        QTest::addColumn<bool>("asks");
        QTest::newRow("not asked yet, granted") << int(MicrophoneAuthorization::notDetermined) << true << true;
        QTest::newRow("not asked yet, denied") << int(MicrophoneAuthorization::notDetermined) << false << true;
        QTest::newRow("denied before") << int(MicrophoneAuthorization::denied) << false << true;
        QTest::newRow("restricted") << int(MicrophoneAuthorization::restricted) << false << true;
        QTest::newRow("already authorised") << int(MicrophoneAuthorization::authorized) << true << false;
    }
    void microphoneNotAuthorisedAsksAsARegularApplication()
    {
        QFETCH(int, initial);
        QFETCH(bool, grant);
        QFETCH(bool, asks);
        auto l = launch({}, [initial, grant](SimDesktop& d) {
            d.permissions.microphone = MicrophoneAuthorization(initial);
            d.permissions.grantOnRequest = grant;
        });
        if (!asks) {
            // An accessory at once, without asking.
            QVERIFY(l->log.contains("[Permissions] Microphone access granted"));
            QVERIFY(!l->log.contains("[Permissions] Microphone not authorized - requesting as regular app"));
            QCOMPARE(l->desktop.app.policyHistory, std::vector<ActivationPolicy>{ActivationPolicy::accessory});
            QCOMPARE(l->desktop.app.activations, 0);
            // One second is past the half second after which the other rows send their request.
            l->vc.clock.advance(1);
            QCOMPARE(l->desktop.permissions.microphoneRequests, 0);
            return;
        }
        QVERIFY(l->log.contains("[Permissions] Microphone not authorized - requesting as regular app"));
        // The application becomes regular and is activated first; the request follows later. At
        // this point the history must not contain accessory yet.
        QCOMPARE(l->desktop.app.policyHistory, std::vector<ActivationPolicy>{ActivationPolicy::regular});
        QCOMPARE(l->desktop.app.activations, 1);
        // The request comes 0.5 seconds after the launch: there is none at 0.4 and exactly one
        // after another 0.1.
        l->vc.clock.advance(0.4);
        QCOMPARE(l->desktop.permissions.microphoneRequests, 0);
        l->vc.clock.advance(0.1);
        QCOMPARE(l->desktop.permissions.microphoneRequests, 1);
        QCoreApplication::processEvents(); // the answer is handed to the main thread
        QVERIFY(l->log.contains(grant ? "[Permissions] Microphone access granted" : "[Permissions] Microphone access denied"));
        // The application goes back to being an accessory whether the user granted or denied
        // access.
        QCOMPARE(l->desktop.app.activationPolicy(), ActivationPolicy::accessory);
    }

    // Untrusted, the launch asks the user why and whether to switch the desktop's
    // accessibility on, and asks the desktop only after a yes.
    void accessibilityPrompt_data()
    {
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<int>("button");
        QTest::addColumn<bool>("switchOnSucceeds");
        QTest::addColumn<int>("questions");
        QTest::addColumn<int>("prompts");
        QTest::addColumn<bool>("trustedAfter");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<int>("answerDelayMs");
        // The button column is the index of the pressed alert button: 0 is Switch On and 1 is Not
        // Now. Questions counts alerts to the user, and prompts counts requests to the desktop. In
        // this row no alert appears, so the button has no effect.
        QTest::newRow("trusted: no question")
            << true << 0 << true << 0 << 0 << true << QStringList{"[Permissions] Accessibility access granted"} << 0;
        QTest::newRow("untrusted, the user agrees")
            << false << 0 << true << 1 << 1 << true
            << QStringList{"[Permissions] Accessibility switched on at the user's request"} << 0;
        // Declining leaves prompts at 0: the desktop is asked only after a yes. The log then has
        // two lines, the missing access and the user's choice.
        QTest::newRow("untrusted, the user declines: the desktop is left alone")
            << false << 1 << true << 1 << 0 << false
            << QStringList{"[Permissions] Accessibility access not granted - prompt shown",
                           "[Permissions] The user chose to leave the desktop's accessibility off"} << 0;
        // A yes does not guarantee success. The desktop was asked once, access stays off, and the
        // log says so.
        QTest::newRow("untrusted, the user agrees, the desktop does not switch")
            << false << 0 << false << 1 << 1 << false
            << QStringList{"[Permissions] Accessibility access not granted - prompt shown",
                           "[Permissions] The desktop did not switch its accessibility on"} << 0;
        QTest::newRow("trusted, the bus answers late: the launch goes on meanwhile")
            << true << 0 << true << 0 << 0 << true << QStringList{"[Permissions] Accessibility access granted"} << 300;
        QTest::newRow("untrusted, the bus answers late: the question comes with the answer")
            << false << 0 << true << 1 << 1 << true
            << QStringList{"[Permissions] Accessibility switched on at the user's request"} << 300;
    }
    void accessibilityPrompt()
    {
        QFETCH(bool, trusted);
        QFETCH(int, button);
        QFETCH(bool, switchOnSucceeds);
        QFETCH(int, questions);
        QFETCH(int, prompts);
        QFETCH(bool, trustedAfter);
        QFETCH(QStringList, lines);
        QFETCH(int, answerDelayMs);
        // Capturing by reference is fine here because the callback runs inside launch, while these
        // locals still exist.
        auto l = launch({}, [&](SimDesktop& d) {
            d.permissions.accessibilityTrusted = trusted;
            d.permissions.switchOnSucceeds = switchOnSucceeds;
            d.permissions.answerDelay = std::chrono::milliseconds(answerDelayMs);
            d.alerts.answer = button;
        });
        // These rows check the gap between the question to the bus and its answer. The clock moves
        // 1.1 virtual seconds, more than the 300 ms delay, yet no answer has arrived, because the
        // delay does not run on the virtual clock.
        if (answerDelayMs > 0) {
            // Asked, not yet answered, and the launch went on: the guide opens on time.
            l->vc.clock.advance(1.1);
            QCOMPARE(l->onboardingShown, 1);
            QCOMPARE(l->desktop.permissions.accessibilityChecks, 1);
            QVERIFY(!l->log.contains("[Permissions] Accessibility"));
        }
        // The alert may depend on a late answer, so the size is polled while events are processed.
        // Rows without a question pass this line at once, and the log check below does the waiting
        // for them.
        QTRY_COMPARE(l->desktop.alerts.shown.size(), questions);
        if (questions) {
            const Alert& question = l->desktop.alerts.shown.first();
            QCOMPARE(question.message, AppDelegate::accessibilityQuestion().message);
            QCOMPARE(question.buttons, (QStringList{"Switch On", "Not Now"}));
            QVERIFY(question.informativeText.contains("accessibility interface"));
            QVERIFY(question.informativeText.contains("switched off on this computer"));
        }
        // Keeps the accessibility lines and the two that begin with "The", and leaves out the
        // microphone lines that the same launch writes.
        auto permissionLines = [&l] {
            QStringList found;
            for (const QString& line : l->log.lines()) {
                if (line.startsWith("[Permissions] Accessibility") || line.startsWith("[Permissions] The "))
                    found << line;
            }
            return found;
        };
        // The lines are compared as a list, so their order and number matter as well as their
        // text.
        QTRY_COMPARE(permissionLines(), lines);
        QCOMPARE(l->desktop.permissions.accessibilityPrompts, prompts);
        QCOMPARE(l->desktop.permissions.accessibilityTrusted, trustedAfter);
    }

    void headlessLaunchAsksNothingAboutAccessibility()
    {
        auto l = launch({"talvenor", "-floaterPreview"},
                        [](SimDesktop& d) { d.permissions.accessibilityTrusted = false; });
        // No alert is shown and the desktop is not even asked for its current setting.
        QCOMPARE(l->desktop.alerts.shown.size(), 0);
        QCOMPARE(l->desktop.permissions.accessibilityChecks, 0);
    }

    void firstRunGuideOpensAfterOneSecondUnlessSeen_data()
    {
        QTest::addColumn<bool>("seen");
        QTest::newRow("not seen") << false;
        QTest::newRow("seen") << true;
    }
    void firstRunGuideOpensAfterOneSecondUnlessSeen()
    {
        QFETCH(bool, seen);
        // The flag is stored before the launch, since init has just cleared the settings.
        if (seen)
            DefaultsStore::standard().setBool("hasSeenOnboarding", true);
        auto l = launch({});
        // At 0.9 seconds nothing has opened yet; the further 0.1 reaches the one second at which
        // the guide opens, unless it was seen before.
        l->vc.clock.advance(0.9);
        QCOMPARE(l->onboardingShown, 0);
        l->vc.clock.advance(0.1);
        QCOMPARE(l->onboardingShown, seen ? 0 : 1);
    }

    // Button 0 is Download Update and button 1 is Quit. Only the first opens an address, and only
    // a valid web address: the malformed one and the file one are dropped. The application quits
    // in all four rows.
    void requiredUpdateBlocksWithAnAlertAndQuits_data()
    {
        QTest::addColumn<int>("button");
        QTest::addColumn<QString>("downloadUrl");
        QTest::addColumn<int>("opened");
        QTest::newRow("download") << 0 << "https://example.invalid/get" << 1;
        QTest::newRow("quit") << 1 << "https://example.invalid/get" << 0;
        QTest::newRow("download, bad address") << 0 << "not a url at all:%%" << 0;
        QTest::newRow("download, not a web address") << 0 << "file:///etc/passwd" << 0;
    }
    void requiredUpdateBlocksWithAnAlertAndQuits()
    {
        QFETCH(int, button);
        QFETCH(QString, downloadUrl);
        QFETCH(int, opened);
        // The minimum of 5.0 makes the update required, while the latest version, 9.0.0, is the
        // one named in the alert. The address is put in by a single arg call, so the percent signs
        // in the malformed row stay as they are.
        versionAnswer = QStringLiteral(R"({"macos":{"latest":"9.0.0","minimum":"5.0","downloadUrl":"%1"}})")
                            .arg(downloadUrl).toUtf8();
        auto l = launch({}, [button](SimDesktop& d) { d.alerts.answer = button; });
        // The alert appears only after the fake service has answered, which takes real time.
        QTRY_COMPARE(l->desktop.alerts.shown.size(), 1);
        const Alert& alert = l->desktop.alerts.shown.first();
        QCOMPARE(alert.message, QStringLiteral("Update Required"));
        QCOMPARE(alert.informativeText,
                 QStringLiteral("A new version (9.0.0) is required to continue using Talvenor. Please update now."));
        QCOMPARE(alert.buttons, (QStringList{"Download Update", "Quit"}));
        QCOMPARE(alert.style, Alert::Style::critical);
        QCOMPARE(l->desktop.workspace.opened.size(), opened);
        // Exactly one termination: choosing the download does not keep the application running.
        QCOMPARE(l->desktop.app.terminations, 1);
        // The result is cached as well, together with the time of the check.
        QCOMPARE(DefaultsStore::standard().string(UpdateService::cachedTypeKey), std::optional<QString>("updateRequired"));
        QVERIFY(DefaultsStore::standard().doubleValue(UpdateService::lastCheckKey) > 0);
    }

    void otherUpdateAnswersShowNothing_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("cachedType");
        // The first two rows differ only in the latest version: 0.1.0 counts as up to date and
        // 0.2.0 as available, so the running version is at least 0.1.0 and below 0.2.0.
        QTest::newRow("up to date") << QByteArray(R"({"macos":{"latest":"0.1.0","minimum":"0.0.1","downloadUrl":"u"}})") << 200 << "upToDate";
        QTest::newRow("available") << QByteArray(R"({"macos":{"latest":"0.2.0","minimum":"0.0.1","downloadUrl":"u"}})") << 200 << "updateAvailable";
        QTest::newRow("server error") << QByteArray("{}") << 500 << "<none>";
        QTest::newRow("not json") << QByteArray("<html>") << 200 << "<none>";
    }
    void otherUpdateAnswersShowNothing()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QString, cachedType);
        versionAnswer = body;
        versionStatus = status;
        // The controller checks too and caches the same answer: both answers must have
        // landed before the next row, or a late one would write into it.
        int answers = 0;
        // Subscribed before the launch so that no write is missed. Each finished check writes its
        // time, failed ones included, which makes this key a reliable count of answers.
        Subscription written = DefaultsStore::standard().changed().subscribe([&](const QString& key) {
            if (key == UpdateService::lastCheckKey)
                ++answers;
        });
        auto l = launch({});
        QTRY_COMPARE(versionRequests, 2);
        // A request reaches the server before its answer is processed, so counting requests alone
        // would end the wait too early.
        QTRY_COMPARE(answers, 2);
        QTRY_COMPARE(DefaultsStore::standard().string(UpdateService::cachedTypeKey).value_or("<none>"), cachedType);
        // Checked only after both answers have been handled, so an alert from the second one would
        // be seen too.
        QCOMPARE(l->desktop.alerts.shown.size(), 0);
        QCOMPARE(l->desktop.app.terminations, 0);
    }

    // Versions are compared part by part as numbers, and the first difference decides: 9 is less
    // than 10, and 2 beats 1 whatever follows. Missing parts count as zero, and the result is
    // exactly -1, 0 or 1.
    void versionComparison_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("order");
        QTest::newRow("equal") << "1.2.3" << "1.2.3" << 0;
        QTest::newRow("numeric, not text") << "1.9" << "1.10" << -1;
        QTest::newRow("missing parts are zero") << "1.2" << "1.2.0" << 0;
        QTest::newRow("greater") << "2.0" << "1.99.99" << 1;
    }
    void versionComparison()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, order);
        QCOMPARE(UpdateService::compareVersions(a, b), order);
    }

    void cacheStatusWritesAndClears()
    {
        UpdateService& service = UpdateService::shared();
        // An available update stores its type together with the version and the address.
        service.cacheStatus({UpdateStatus::UpdateAvailable{"2.0", "https://d"}});
        QCOMPARE(DefaultsStore::standard().string(UpdateService::cachedVersionKey), std::optional<QString>("2.0"));
        // A failed check must not wipe out what an earlier successful one found, so the type stays
        // updateAvailable.
        service.cacheStatus({UpdateStatus::Error{"x"}}); // an error writes nothing
        QCOMPARE(DefaultsStore::standard().string(UpdateService::cachedTypeKey), std::optional<QString>("updateAvailable"));
        // Up to date replaces the type and removes the version and the address, so no old offer
        // stays behind.
        service.cacheStatus({UpdateStatus::UpToDate{}});
        QCOMPARE(DefaultsStore::standard().string(UpdateService::cachedTypeKey), std::optional<QString>("upToDate"));
        QVERIFY(!DefaultsStore::standard().contains(UpdateService::cachedVersionKey));
        QVERIFY(!DefaultsStore::standard().contains(UpdateService::cachedUrlKey));
    }
};

// The application object made here drives the event loop that the QTRY waits and the queued
// permission answers depend on.
QTEST_MAIN(LaunchTest)
#include "LaunchTest.moc"
