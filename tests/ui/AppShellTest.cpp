/*
 * Runs the whole tray program inside a test process. A simulated desktop takes the place of the
 * real one, a TalvenorApp is built on it and launched with didFinishLaunching(), and the tests
 * then click the status icon or set AppState properties and look at the windows, labels and icon
 * that result. Such changes mostly reach the screen through the event loop, so the checks wait
 * with the QTRY_ macros. The account service, clean-up settings, hot-key backend, launch flags and
 * palette belong to the process and outlive a test, so a value changed there is put back for the
 * next one.
 */
#include "app/AppState.h"
#include "platform/linux/LinuxDesktop.h"
#include "app/AppDelegate.h"
#include "fakes/FakeBackend.h"
#include "fakes/FakeService.h"
#include "foundation/DefaultsStore.h"
#include "foundation/Log.h"
#include "foundation/TlsTrust.h"
#include "platform/sim/SimDesktop.h"
#include "platform/sim/SimHotKeyBackend.h"
#include "platform/sim/SimSecretBackend.h"
#include "services/AccountServices.h"
#include "services/CleanupSettings.h"
#include "services/KeychainService.h"
#include "services/SecretStore.h"
#include "support/EventLoopWatch.h"
#include "support/TestEnv.h"
#include "ui/windows/OnboardingWindowController.h"
#include "ui/TalvenorApp.h"
#include "ui/windows/MenuBarIcon.h"
#include "ui/windows/MenuBarView.h"
#include "ui/windows/SettingsView.h"

#include <QAccessible>
#include <QApplication>
#include <QImage>
#include <QMessageBox>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QScopeGuard>
#include <QTest>

#include <unistd.h>

using namespace talvenor;

// Qt Test runs the private slots in the order they are declared, which is what keeps the start-up
// test first. Within a test the SimDesktop is declared before the TalvenorApp, so the app is
// destroyed while its desktop still exists.
class AppShellTest : public QObject {
    Q_OBJECT
private:
    // Built with the test object, after QTEST_MAIN has made the QApplication and before
    // initTestCase(), and alive through every test.
    test::TestEnv env;

private slots:
    void initTestCase()
    {
        // The preview flag is the resting state for this binary; the start-up test swaps it for a
        // plain command line and puts it back.
        LaunchFlags::overrideForTesting(LaunchFlags::fromArguments({"-floaterPreview"}));
        // A loopback address, set before any app is built, so that no test depends on a server
        // elsewhere.
        qputenv("TALVENOR_MODELS_URL", "https://127.0.0.1:9");
        // The launch sends standard output to the log file; keep ours.
        stdoutCopy = dup(STDOUT_FILENO);
    }
    // Runs after each test function and each data row. It puts the saved descriptor back over
    // standard output, so results printed after a launch are not lost in the log file.
    void cleanup() { dup2(stdoutCopy, STDOUT_FILENO); }

    // First in this binary: the process-wide session store, account and clean-up settings
    // are made here, as the program makes them. With a session and a clean-up key stored,
    // a keyring that answers late and the service answering at once, the start-up reads
    // the keyring as tasks: no event loop is entered on the main thread, the shortcuts are
    // registered at once, and the account and the key arrive when the keyring answers.
    void startUpEntersNoEventLoopWhileTheKeyringAnswersLate()
    {
        LaunchFlags::overrideForTesting(LaunchFlags::fromArguments({"talvenor"}));
        // A failing QVERIFY or QCOMPARE returns from the function at once; the guard puts the
        // preview flag back on that path too.
        auto restoreFlags = qScopeGuard(
            [] { LaunchFlags::overrideForTesting(LaunchFlags::fromArguments({"-floaterPreview"})); });
        test::FakeService service;
        test::FakeBackend backend(service);
        test::ServiceHostOverride host(service);
        // The fake service is reached over TLS with a certificate of its own authority, which has
        // to be accepted before the first request. The last line of the test takes it away again.
        TlsTrust::addCaCertificates(service.caCertificates());
        SimSecretBackend keyring;
        keyring.put(SecretStore::service, KeychainService::sessionTokenKey, "tok-start");
        keyring.put(SecretStore::service, KeychainService::userEmailKey, "ada@example.org");
        keyring.put(SecretStore::service, CleanupSettings::account(CleanupProvider::anthropic), "sk-start");
        // The delay leaves a stretch in which the launch has finished but nothing is known from
        // the keyring; the two isLoaded() checks below look into that stretch.
        keyring.setAnswerDelay(std::chrono::milliseconds(150));
        SecretBackend::install(&keyring);
        DefaultsStore::standard().setBool("cleanupEnabled", true);
        SimDesktop desktop;
        // The process-wide hot-key manager keeps the backend it first meets.
        static SimHotKeyBackend hotKeys;
        // Set before the app is built, so the manager meets this backend first. It is static
        // because later tests in this binary still use that manager after this function has
        // returned.
        HotKeyBackend::setShared(&hotKeys);

        // Started before load(), so the keyring read and the whole launch are covered by the
        // nesting count.
        test::EventLoopWatch watch;
        // As main() does, before any window exists.
        SessionTokenStore::install(&KeychainService::shared());
        KeychainService::shared().load();
        // Called for its effect alone: the account service is made here, while the token is still
        // unread, so signing in has to follow from the later answer.
        AuthService::shared();
        {
            // The inner block ends the app's life while the keyring, the service and the desktop
            // are still there; the process-wide state is put back only after that.
            TalvenorApp app;
            QVERIFY(!KeychainService::shared().isLoaded()); // the keyring has not answered yet
            app.didFinishLaunching();
            QVERIFY(!KeychainService::shared().isLoaded());
            QCOMPARE(hotKeys.registrations().size(), size_t(2));
            QVERIFY(!AuthService::shared().isAuthenticated.get());
            // The service's answers land while the keyring is still reading.
            QTRY_VERIFY_WITH_TIMEOUT(!service.requests().isEmpty(), 20000);
            // The 20000 ms are an upper limit for slow machines; the macro goes on as soon as the
            // condition holds.
            QTRY_VERIFY_WITH_TIMEOUT(AuthService::shared().isAuthenticated.get(), 20000);
            QCOMPARE(AuthService::shared().userEmail.get(), std::optional<QString>("ada@example.org"));
            QTRY_VERIFY_WITH_TIMEOUT(CleanupSettings::shared().hasAPIKey.get(), 20000);
            QTRY_VERIFY_WITH_TIMEOUT(!service.requests("/api/native/refresh").isEmpty(), 20000);
            // The first-run guide opens a second after launch.
            QTRY_VERIFY_WITH_TIMEOUT(OnboardingWindowController::panel() && OnboardingWindowController::panel()->isVisible(),
                                     20000);
            // A shortcut press is answered.
            Log::Capture log;
            // The combination is taken from the registration, so the test does not repeat the
            // default keys. The first entry has to be the paste shortcut, as the clipboard-mode
            // log line below confirms.
            const SimHotKeyBackend::Combination paste = hotKeys.registrations().begin()->second;
            QVERIFY(hotKeys.press(paste.keyCode, paste.modifiers));
            QVERIFY(hotKeys.release(paste.keyCode, paste.modifiers));
            QTRY_VERIFY_WITH_TIMEOUT(log.contains("[AppState] Starting in clipboard mode"), 20000);
            // The press has started a dictation; it is cancelled before the app is destroyed.
            app.appState().cancelRecording();
            OnboardingWindowController::dismiss();
            // Zero is expected although the QTRY_ waits above process events, so the waiting
            // itself does not count as nesting.
            QCOMPARE(watch.deepestNesting(), 0);
        }
        // The panel does not vanish within dismiss(); the event loop has to run before the pointer
        // is null.
        QTRY_VERIFY(!OnboardingWindowController::panel());
        SessionTokenStore::install(nullptr);
        // The shared objects live on, so without these resets the next test would start signed in
        // and with a clean-up key.
        AuthService::shared().isAuthenticated = false;
        CleanupSettings::shared().hasAPIKey = false;
        // The keyring is a local of this function, so its pointer must be withdrawn before the
        // function returns.
        SecretBackend::install(nullptr);
        TlsTrust::clearAddedCaCertificates();
    }

    // The desktop's alerts wait without an event loop of their own. A question (switching the
    // desktop's accessibility on) leaves every other window working, so a meeting offer or a
    // ringing call can be answered meanwhile; the update-required alert keeps input from the
    // other windows. Either answers when the user chooses.
    void alertsWaitWithoutBlockingTheProgram_data()
    {
        QTest::addColumn<bool>("blocking");
        // An index into Alert::buttons: 0 is Switch On and 1 is Not Now.
        QTest::addColumn<int>("button");
        QTest::newRow("the accessibility question, answered Switch On") << false << 0;
        QTest::newRow("the accessibility question, answered Not Now") << false << 1;
        QTest::newRow("a blocking alert") << true << 1;
    }
    void alertsWaitWithoutBlockingTheProgram()
    {
        QFETCH(bool, blocking);
        QFETCH(int, button);
        QWidget other;
        auto* card = new QPushButton(QStringLiteral("Answer"), &other);
        card->resize(120, 40);
        other.resize(200, 100);
        other.show();
        QVERIFY(QTest::qWaitForWindowExposed(&other));
        int clicks = 0;
        connect(card, &QPushButton::clicked, this, [&] { ++clicks; });

        Alert alert = AppDelegate::accessibilityQuestion();
        // Both kinds of alert are made from the same question with just this flag changed, so the
        // text and button checks below hold for every row.
        alert.blocksOtherWindows = blocking;
        LinuxAlerts alerts;
        std::optional<int> answer;
        test::EventLoopWatch watch;
        // The callback writes to a local by reference, so the answer has to arrive before the
        // function ends; the QTRY_COMPARE below waits for it.
        alerts.ask(alert, [&](int chosen) { answer = chosen; });
        QCOMPARE(answer, std::nullopt); // returned at once, before any answer
        QMessageBox* box = nullptr;
        // ask() hands back no box, so it is looked up among the top-level widgets. The visibility
        // test passes over a message box that is closed but not yet deleted.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible())
                box = b;
        QVERIFY(box);
        QCOMPARE(box->text(), QStringLiteral("Switch on the desktop's accessibility?"));
        QCOMPARE(box->windowModality(), blocking ? Qt::ApplicationModal : Qt::NonModal);
        // Qt reports an active modal widget only for a modal window, so this must be the box in
        // the blocking row and something else in the others.
        QCOMPARE(QApplication::activeModalWidget() == box, blocking);
        if (!blocking) {
            QTest::mouseClick(card, Qt::LeftButton);
            QCOMPARE(clicks, 1);
        }

        QAbstractButton* chosen = nullptr;
        // Found by its label, because the order of QMessageBox::buttons() need not be the order of
        // alert.buttons.
        for (QAbstractButton* b : box->buttons())
            if (b->text() == alert.buttons.at(button))
                chosen = b;
        QVERIFY(chosen);
        chosen->click();
        QTRY_COMPARE(answer, std::optional<int>(button));
        QCOMPARE(watch.deepestNesting(), 0);
    }

    // A shortcut the desktop refused is said in the tray window and in the guide.
    void aRefusedShortcutIsSaidInTheTrayWindowAndTheGuide()
    {
        SimDesktop desktop;
        TalvenorApp app;
        app.didFinishLaunching();
        // findChild() goes by object name and gives null when no such label exists, hence the
        // check before the label is used.
        auto* tray = app.menuBarWindow()->findChild<QLabel*>("menu.shortcutRefused");
        QVERIFY(tray);
        OnboardingWindowController::show();
        auto* guide = OnboardingWindowController::panel()->findChild<QLabel*>("onboarding.shortcutRefused");
        QVERIFY(guide);
        // isHidden() asks about the label itself, whatever its window does; isVisible() further
        // down also needs the window to be on screen.
        QVERIFY(guide->isHidden());
        desktop.statusItem.click();
        QVERIFY(tray->isHidden());
        app.appState().shortcutRegistrationError = QStringLiteral("The desktop refused Alt+Space; another app may own it.");
        // The labels show the error followed by the advice to choose another shortcut, so the
        // expected text is the string set above plus one sentence.
        const QString said = QStringLiteral(
            "The desktop refused Alt+Space; another app may own it. Choose another shortcut in Settings, General.");
        QTRY_VERIFY(guide->isVisible());
        QCOMPARE(guide->text(), said);
        QTRY_VERIFY(tray->isVisible());
        QCOMPARE(tray->text(), said);
        app.appState().shortcutRegistrationError = std::nullopt;
        QTRY_VERIFY(guide->isHidden());
        QTRY_VERIFY(tray->isHidden());
        OnboardingWindowController::dismiss();
        QTRY_VERIFY(!OnboardingWindowController::panel());
    }

    void statusIconOpensTheWindow()
    {
        SimDesktop desktop;
        TalvenorApp app;
        app.didFinishLaunching();
        QVERIFY(desktop.statusItem.shown);
        QCOMPARE(desktop.statusItem.toolTip, QStringLiteral("Talvenor"));
        // With a status area present, the launch by itself leaves the window closed. The first
        // click opens it and the next one closes it.
        QVERIFY(!app.menuBarWindow()->isVisible());
        desktop.statusItem.click();
        MenuBarView* window = app.menuBarWindow();
        QVERIFY(window->isVisible());
        // A frameless window by the icon that takes the keyboard.
        QVERIFY(window->windowFlags().testFlag(Qt::FramelessWindowHint));
        QVERIFY(window->isTrayPopup());
        QVERIFY(QTest::qWaitForWindowActive(window));
        // Screen readers find it among the program's windows while it is on screen (the
        // accessibility bridge leaves Qt popups out).
        QVERIFY(window->windowHandle()->type() != Qt::Popup);
        // The accessible object of the application has the program's top-level windows as its
        // children, so the window is searched for there.
        QAccessibleInterface* program = QAccessible::queryAccessibleInterface(qApp);
        QVERIFY(program);
        bool listed = false;
        for (int i = 0; i < program->childCount(); ++i)
            listed = listed || program->child(i)->object() == window;
        QVERIFY2(listed, "the tray window is missing from the accessibility tree");
        desktop.statusItem.click();
        QVERIFY(!window->isVisible());

        // Turning to another window closes it, as a click elsewhere does.
        desktop.statusItem.click();
        // The window must really be active first, since losing activation is what closes it.
        QVERIFY(QTest::qWaitForWindowActive(window));
        QWidget elsewhere;
        elsewhere.show();
        elsewhere.activateWindow();
        QTRY_VERIFY(!window->isVisible());

        // The icon follows the controller's state.
        const int before = desktop.statusItem.iconChanges;
        app.appState().updateAvailable = AppState::UpdateInfo{"9.9", "https://example.invalid"};
        QTRY_VERIFY(desktop.statusItem.iconChanges > before);
        auto* title = app.menuBarWindow()->findChild<QLabel*>("menu.update.title");
        QTRY_COMPARE(title->text(), QStringLiteral("Update Available"));
    }

    void statusIconShowsRecordingOrAWaitingDot_data()
    {
        // The state picks the branch in the test; the three flags are the arguments of trayIcon()
        // for the picture expected. Both update rows expect the same picture.
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("recording");
        QTest::addColumn<bool>("meetingWaiting");
        QTest::addColumn<bool>("updateWaiting");
        QTest::newRow("idle") << "idle" << false << false << false;
        QTest::newRow("dictating") << "dictating" << true << false << false;
        QTest::newRow("meeting recording") << "meeting recording" << true << false << false;
        QTest::newRow("update available") << "update available" << false << false << true;
        QTest::newRow("update required") << "update required" << false << false << true;
        QTest::newRow("meeting waits to be recorded") << "meeting waiting" << false << true << false;
    }
    void statusIconShowsRecordingOrAWaitingDot()
    {
        QFETCH(QString, state);
        QFETCH(bool, recording);
        QFETCH(bool, meetingWaiting);
        QFETCH(bool, updateWaiting);
        SimDesktop desktop;
        TalvenorApp app;
        app.didFinishLaunching();
        AppState& s = app.appState();
        if (state == "dictating")
            s.isRecording = true;
        else if (state == "meeting recording")
            s.meetingPhase = AppState::MeetingPhase::recording;
        else if (state == "update available")
            s.updateAvailable = AppState::UpdateInfo{"9.9", "https://example.invalid"};
        else if (state == "update required")
            s.updateRequired = AppState::UpdateInfo{"9.9", "https://example.invalid"};
        else if (state == "meeting waiting") {
            // This row signs in before the meeting is set; the last line of the test signs out
            // again for the rows that follow.
            AuthService::shared().isAuthenticated = true;
            s.detectedMeeting = MeetingWatch::Meeting{"Call", "us.zoom.xos"};
        } else
            s.liveTranscription = QString(); // a change that concerns the icon not at all
        // Counted after the state was set, so the wait below is for a change delivered later by
        // the event loop. The idle row gets one too, from the transcription set above.
        const int before = desktop.statusItem.iconChanges;
        QTRY_VERIFY(desktop.statusItem.iconChanges > before);
        // Equal cache keys mean the same QIcon data, not merely a similar drawing, so trayIcon()
        // has to return the same icon again for the same flags and palette.
        QCOMPARE(desktop.statusItem.iconKey, TalvenorApp::trayIcon(recording, meetingWaiting, updateWaiting).cacheKey());
        AuthService::shared().isAuthenticated = false;
    }

    void theTrayPictureFollowsTheDesktopsColours()
    {
        SimDesktop desktop;
        TalvenorApp app;
        app.didFinishLaunching();
        const QPalette before = QApplication::palette();
        QPalette dark = before;
        dark.setColor(QPalette::Window, QColor(30, 30, 30));
        dark.setColor(QPalette::WindowText, QColor(240, 240, 240));
        QApplication::setPalette(dark);
        // QTRY_COMPARE evaluates both sides on every attempt, so the icon is compared with the
        // picture for the palette now in force.
        QTRY_COMPARE(desktop.statusItem.iconKey, TalvenorApp::trayIcon(false, false, false).cacheKey());
        // 18 by 18 at a pixel ratio of 2 gives an image of up to 36 by 36 pixels.
        const QImage image = TalvenorApp::trayIcon(false, false, false).pixmap(QSize(18, 18), 2.0).toImage();
        bool lightInk = false;
        // One fully opaque, light pixel is enough. Text colour 240 has a lightness of 240 and
        // passes the limit of 200, while the window colour 30 does not; half-transparent edge
        // pixels are ignored.
        for (int y = 0; y < image.height() && !lightInk; ++y)
            for (int x = 0; x < image.width() && !lightInk; ++x)
                lightInk = qAlpha(image.pixel(x, y)) == 255 && QColor(image.pixel(x, y)).lightness() > 200;
        QVERIFY2(lightInk, "a dark panel gets a light picture");
        QApplication::setPalette(before);
    }

    void withoutAStatusAreaTheWindowStandsIn()
    {
        SimDesktop desktop;
        // Set before the app is built, so the launch already finds no status area.
        desktop.statusItem.available = false;
        TalvenorApp app;
        app.didFinishLaunching();
        QVERIFY(!desktop.statusItem.shown);
        QVERIFY(app.menuBarWindow()->isVisible());
    }

    void settingsOpenOnTheChosenTabAndQuitEndsTheProgram()
    {
        SimDesktop desktop;
        TalvenorApp app;
        app.didFinishLaunching();
        SettingsOpener::open(SettingsTab::models);
        QVERIFY(app.settingsWindow()->isVisible());
        auto* tabs = app.settingsWindow()->findChild<QTabWidget*>("settingsTabs");
        QCOMPARE(tabs->tabText(tabs->currentIndex()), QStringLiteral("Models"));
        // The link works both ways: opening chose the tab above, and changing the tab by hand has
        // to write the shared selection.
        tabs->setCurrentIndex(0);
        QCOMPARE(SettingsTabSelection::shared().tab.get(), SettingsTab::general);

        app.menuBarWindow()->findChild<QPushButton*>("menu.quit")->click();
        // The simulated desktop counts the request to quit, so the test process itself runs on.
        QCOMPARE(desktop.app.terminations, 1);
    }

private:
    // A duplicate of the descriptor standard output had before the first launch; -1 until
    // initTestCase() has made it.
    int stdoutCopy = -1;
};

QTEST_MAIN(AppShellTest)
#include "AppShellTest.moc"
