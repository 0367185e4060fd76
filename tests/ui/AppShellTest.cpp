#include "app/AppState.h"
#include "platform/sim/SimDesktop.h"
#include "support/TestEnv.h"
#include "ui/TalvenorApp.h"
#include "ui/windows/MenuBarIcon.h"
#include "ui/windows/MenuBarView.h"
#include "ui/windows/SettingsView.h"

#include <QAccessible>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <unistd.h>

using namespace talvenor;

class AppShellTest : public QObject {
    Q_OBJECT
private:
    test::TestEnv env;

private slots:
    void initTestCase()
    {
        LaunchFlags::overrideForTesting(LaunchFlags::fromArguments({"-floaterPreview"}));
        qputenv("TALVENOR_MODELS_URL", "https://127.0.0.1:9");
        // The launch sends standard output to the log file; keep ours.
        stdoutCopy = dup(STDOUT_FILENO);
    }
    void cleanup() { dup2(stdoutCopy, STDOUT_FILENO); }

    void statusIconOpensTheWindow()
    {
        SimDesktop desktop;
        TalvenorApp app;
        app.didFinishLaunching();
        QVERIFY(desktop.statusItem.shown);
        QCOMPARE(desktop.statusItem.toolTip, QStringLiteral("Talvenor"));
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
            AuthService::shared().isAuthenticated = true;
            s.detectedMeeting = MeetingWatch::Meeting{"Call", "us.zoom.xos"};
        } else
            s.liveTranscription = QString(); // a change that concerns the icon not at all
        const int before = desktop.statusItem.iconChanges;
        QTRY_VERIFY(desktop.statusItem.iconChanges > before);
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
        QTRY_COMPARE(desktop.statusItem.iconKey, TalvenorApp::trayIcon(false, false, false).cacheKey());
        const QImage image = TalvenorApp::trayIcon(false, false, false).pixmap(QSize(18, 18), 2.0).toImage();
        bool lightInk = false;
        for (int y = 0; y < image.height() && !lightInk; ++y)
            for (int x = 0; x < image.width() && !lightInk; ++x)
                lightInk = qAlpha(image.pixel(x, y)) == 255 && QColor(image.pixel(x, y)).lightness() > 200;
        QVERIFY2(lightInk, "a dark panel gets a light picture");
        QApplication::setPalette(before);
    }

    void withoutAStatusAreaTheWindowStandsIn()
    {
        SimDesktop desktop;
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
        tabs->setCurrentIndex(0);
        QCOMPARE(SettingsTabSelection::shared().tab.get(), SettingsTab::general);

        app.menuBarWindow()->findChild<QPushButton*>("menu.quit")->click();
        QCOMPARE(desktop.app.terminations, 1);
    }

private:
    int stdoutCopy = -1;
};

QTEST_MAIN(AppShellTest)
#include "AppShellTest.moc"
