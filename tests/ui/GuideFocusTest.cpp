// On a real X server: the first-run guide comes up above the window the user types in,
// takes the keyboard so it works from it, and gives it back when it closes.

#include "platform/sim/SimDesktop.h"
#include "services/AccountServices.h"
#include "support/TestEnv.h"
#include "ui/windows/OnboardingWindowController.h"

#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QPropertyAnimation>
#include <QTest>
#include <QVBoxLayout>

#include <xcb/xcb.h>

using namespace talvenor;

namespace {
// The window that holds the X server's keyboard focus.
xcb_window_t serverFocus()
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11->connection();
    xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
    const xcb_window_t focus = reply ? reply->focus : XCB_NONE;
    free(reply);
    return focus;
}
} // namespace

class GuideFocusTest : public QObject {
    Q_OBJECT
private:
    test::TestEnv env;

private slots:
    void theGuideTakesTheKeyboardAndGivesItBack()
    {
        SimDesktop desktop;
        QWidget editor;
        editor.setObjectName("editor");
        auto* field = new QLineEdit(&editor);
        auto* layout = new QVBoxLayout(&editor);
        layout->addWidget(field);
        editor.resize(400, 200);
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        editor.activateWindow();
        field->setFocus();
        QTRY_COMPARE(QGuiApplication::focusWindow(), editor.windowHandle());
        QTRY_VERIFY(field->hasFocus());
        QTRY_COMPARE(serverFocus(), xcb_window_t(editor.winId()));

        OnboardingWindowController::show();
        QPointer<QWidget> panel = OnboardingWindowController::panel();
        QVERIFY(panel);
        QVERIFY(QTest::qWaitForWindowExposed(panel));
        if (QPropertyAnimation* fade = OnboardingWindowController::fade())
            fade->setCurrentTime(fade->duration());
        // The X server sends the keys to the guide now.
        QTRY_COMPARE(serverFocus(), xcb_window_t(panel->winId()));
        QTRY_VERIFY(panel->isActiveWindow());
        QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("onboarding.gotIt"));

        // Tab moves on, Shift+Tab comes back, Enter on "Got it" closes the guide.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("onboarding.close"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("onboarding.gotIt"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        if (QPropertyAnimation* fade = OnboardingWindowController::fade())
            fade->setCurrentTime(fade->duration());
        QVERIFY(!OnboardingWindowController::panel());

        // The window the user typed in has the keyboard again.
        QTRY_COMPARE(serverFocus(), xcb_window_t(editor.winId()));
        QTRY_VERIFY(field->hasFocus());
        QTest::keyClicks(field, "ok");
        QCOMPARE(field->text(), QStringLiteral("ok"));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!panel);
    }
};

int main(int argc, char** argv)
{
    // This one needs the X server that the wrapper started.
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    GuideFocusTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "GuideFocusTest.moc"
