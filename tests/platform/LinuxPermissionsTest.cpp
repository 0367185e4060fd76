// The desktop's accessibility switch as the Linux seam reads and writes it, against a
// stand-in of the accessibility bus's status object on a private session bus. The
// stand-in has a connection and a thread of its own and can answer late, as a slow or
// just-activated accessibility bus does: the asking thread must serve its events meanwhile.

#include "platform/linux/DBusAccessibilitySwitch.h"
#include "platform/linux/LinuxDesktop.h"
#include "support/AwaitTask.h"
#include "support/EventLoopWatch.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QMutex>
#include <QMutexLocker>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

using namespace talvenor;

namespace {

// org.a11y.Bus at /org/a11y/bus, interface org.a11y.Status through
// org.freedesktop.DBus.Properties: the switch toolkits listen to. Lives in its own thread.
class AccessibilityStatus : public QDBusVirtualObject {
public:
    // The tests fill this by position, as in {enabled, screenReader, refuseWrites, answerDelayMs,
    // writes}, so a new or moved field changes the meaning of each such list.
    struct State {
        bool enabled = false;
        bool screenReader = false;
        bool refuseWrites = false;
        int answerDelayMs = 0;
        int writes = 0;
    };

    State state() const
    {
        QMutexLocker locker(&lock_);
        return state_;
    }
    // Replaces everything at once, the write counter included, so each test row counts its writes
    // from zero.
    void setState(const State& state)
    {
        QMutexLocker locker(&lock_);
        state_ = state;
    }

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.interface() != QLatin1String("org.freedesktop.DBus.Properties")
            || message.arguments().value(0).toString() != QLatin1String("org.a11y.Status"))
            return false;
        const QString property = message.arguments().value(1).toString();
        QDBusMessage reply;
        int delay = 0;
        {
            // The lock covers reading the delay, choosing the flag and using it, since the pointer
            // below leads into state_. It is released before the reply is scheduled.
            QMutexLocker locker(&lock_);
            delay = state_.answerDelayMs;
            // Get and Set share this one lookup. Null stands for a property the object does not
            // have.
            bool* flag = property == QLatin1String("IsEnabled")             ? &state_.enabled
                         : property == QLatin1String("ScreenReaderEnabled") ? &state_.screenReader
                                                                            : nullptr;
            if (!flag) {
                reply = message.createErrorReply(QDBusError::UnknownProperty, property);
            } else if (message.member() == QLatin1String("Get")) {
                reply = message.createReply(QVariant::fromValue(QDBusVariant(*flag)));
            } else if (message.member() == QLatin1String("Set")) {
                // Counted before the refusal is decided, so a refused write still shows as an
                // attempt: one write, flag unchanged.
                ++state_.writes;
                if (state_.refuseWrites) {
                    reply = message.createErrorReply(QDBusError::AccessDenied, QStringLiteral("kept off"));
                } else {
                    *flag = qvariant_cast<QDBusVariant>(message.arguments().value(2)).variant().toBool();
                    reply = message.createReply();
                }
            } else {
                return false;
            }
        }
        // Tells QtDBus that the answer is sent by hand later, so returning from here must not
        // produce one.
        message.setDelayedReply(true);
        QDBusConnection bus = connection;
        QTimer::singleShot(delay, this, [bus, reply]() mutable { bus.send(reply); });
        return true;
    }

private:
    mutable QMutex lock_;
    State state_;
};

// The answer of a task started on this thread, once it has come.
template <typename T>
struct Started {
    // Empty means no answer yet, which differs from an answer of false.
    std::optional<T> answer;
    QCoro::Task<> runner;
};

// Runs the question up to its first suspension and returns then, so an empty answer right after
// the call shows that the caller was not held. The coroutine writes through a plain pointer, so
// the returned object has to stay alive until the answer has come.
template <typename T>
std::unique_ptr<Started<T>> start(std::function<QCoro::Task<T>()> ask)
{
    auto started = std::make_unique<Started<T>>();
    // The lambda captures nothing and takes both values as parameters, which are kept in the
    // coroutine's frame. Captures would die with this temporary lambda at the end of the
    // statement. Keeping the function in the frame also keeps alive the closure that a question
    // written as a coroutine reads while suspended.
    started->runner = [](Started<T>* s, std::function<QCoro::Task<T>()> a) -> QCoro::Task<> {
        QCoro::Task<T> asking = a();
        s->answer = co_await std::move(asking);
    }(started.get(), std::move(ask));
    return started;
}

} // namespace

class LinuxPermissionsTest : public QObject {
    Q_OBJECT
    QThread peerThread;
    // Made and deleted on peerThread. The test thread only calls state() and setState(), which
    // lock. Stays null when the tests are skipped.
    AccessibilityStatus* status = nullptr;

private slots:
    void initTestCase()
    {
        if (!QDBusConnection::sessionBus().isConnected())
            QSKIP("needs tests/with-dbus.sh");
        peerThread.setObjectName(QStringLiteral("accessibility bus stand-in"));
        peerThread.start();
        bool registered = false;
        // The stand-in's own connection, made and served on its own thread, so that its
        // answers never depend on the asking thread's events.
        auto* context = new QObject;
        // The queued call below runs in the thread its context object lives in, so the move has to
        // come first. A blocking queued call to the caller's own thread would deadlock.
        context->moveToThread(&peerThread);
        QMetaObject::invokeMethod(
            context,
            [this, &registered] {
                status = new AccessibilityStatus;
                QDBusConnection peer =
                    QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("a11y-stand-in"));
                // Fails if the name is already owned on this bus, and the object is then not
                // exported. Writing to the caller's local is fine because the caller is blocked
                // until this returns.
                registered = peer.registerService(QStringLiteral("org.a11y.Bus"))
                    && peer.registerVirtualObject(QStringLiteral("/org/a11y/bus"), status);
            },
            Qt::BlockingQueuedConnection);
        QVERIFY(registered);
        connect(&peerThread, &QThread::finished, context, &QObject::deleteLater);
    }

    void cleanupTestCase()
    {
        if (status) {
            // Deleted in its own thread, while that thread's event loop still runs. After quit()
            // nothing would execute this call and the blocking wait would not end.
            QMetaObject::invokeMethod(
                status, [this] { delete status; }, Qt::BlockingQueuedConnection);
            status = nullptr;
        }
        peerThread.quit();
        peerThread.wait();
    }

    void accessibilitySwitch_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("prompt");
        QTest::addColumn<bool>("refuseWrites");
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<int>("writes");
        QTest::addColumn<bool>("enabledAfter");
        QTest::newRow("on: trusted, nothing written") << true << true << false << true << 0 << true;
        QTest::newRow("off, only asked: nothing switched") << false << false << false << false << 0 << false;
        QTest::newRow("off, switched on after the user agreed") << false << true << false << true << 1 << true;
        QTest::newRow("off, the desktop keeps it off") << false << true << true << false << 1 << false;
    }
    void accessibilitySwitch()
    {
        QFETCH(bool, enabled);
        QFETCH(bool, prompt);
        QFETCH(bool, refuseWrites);
        QFETCH(bool, trusted);
        QFETCH(int, writes);
        QFETCH(bool, enabledAfter);
        status->setState({enabled, false, refuseWrites, 0, 0});
        LinuxPermissions permissions;
        QCOMPARE(test::await(permissions.isAccessibilityTrusted(prompt)), trusted);
        QCOMPARE(status->state().writes, writes);
        QCOMPARE(status->state().enabled, enabledAfter);
    }

    void dictationSwitch_data()
    {
        QTest::addColumn<bool>("screenReader");
        QTest::addColumn<bool>("refuseWrites");
        // Zero stands for success, and other values are QDBusError types.
        QTest::addColumn<int>("error");
        QTest::newRow("accessibility switched on") << false << false << 0;
        QTest::newRow("screen reader switched on") << true << false << 0;
        QTest::newRow("a refusal is the bus's error") << false << true << int(QDBusError::AccessDenied);
    }
    void dictationSwitch()
    {
        QFETCH(bool, screenReader);
        QFETCH(bool, refuseWrites);
        QFETCH(int, error);
        status->setState({false, false, refuseWrites, 0, 0});
        DBusAccessibilitySwitch desktopSwitch;
        QCOMPARE(test::await(screenReader ? desktopSwitch.enableScreenReader() : desktopSwitch.enableAccessibility()),
                 error);
        const AccessibilityStatus::State after = status->state();
        QCOMPARE(after.writes, 1);
        QCOMPARE(screenReader ? after.screenReader : after.enabled, !refuseWrites);
        // The other flag started off and must still be off, so the two switches are not mixed up.
        QCOMPARE(screenReader ? after.enabled : after.screenReader, false);
    }

    // The bus answers each question 600 ms late: the call returns at once, the thread's
    // timers keep firing meanwhile, no event loop is entered, and the answer is the same.
    void aLateBusNeverHoldsTheThread_data()
    {
        QTest::addColumn<QString>("question");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<QString>("flagOnAfter");
        QTest::newRow("the launch's look: already on") << "trusted" << true << true << "IsEnabled";
        QTest::newRow("the switch after the user agreed") << "trusted after asking" << false << true << "IsEnabled";
        QTest::newRow("the dictation's switch") << "switch on" << false << true << "IsEnabled";
        QTest::newRow("the dictation's screen reader switch") << "screen reader on" << false << true
                                                              << "ScreenReaderEnabled";
    }
    void aLateBusNeverHoldsTheThread()
    {
        QFETCH(QString, question);
        QFETCH(bool, enabled);
        QFETCH(bool, answer);
        QFETCH(QString, flagOnAfter);
        // The delay applies to each message, so a question that needs two of them takes about 1200
        // ms.
        status->setState({enabled, false, false, 600, 0});
        LinuxPermissions permissions;
        DBusAccessibilitySwitch desktopSwitch;
        std::function<QCoro::Task<bool>()> ask;
        if (question == QLatin1String("trusted"))
            ask = [&] { return permissions.isAccessibilityTrusted(false); };
        else if (question == QLatin1String("trusted after asking"))
            ask = [&] { return permissions.isAccessibilityTrusted(true); };
        else if (question == QLatin1String("switch on"))
            ask = [&desktopSwitch]() -> QCoro::Task<bool> {
                QCoro::Task<int> switching = desktopSwitch.enableAccessibility();
                // Turns the error number into the bool that all four questions share: 0 becomes
                // true.
                co_return co_await std::move(switching) == 0;
            };
        else
            ask = [&desktopSwitch]() -> QCoro::Task<bool> {
                QCoro::Task<int> switching = desktopSwitch.enableScreenReader();
                co_return co_await std::move(switching) == 0;
            };

        int ticks = 0;
        QTimer tick;
        // At 20 ms about 30 ticks fit into one 600 ms delay. Only one is required below, so a
        // loaded machine still passes.
        tick.setInterval(20);
        connect(&tick, &QTimer::timeout, this, [&ticks] { ++ticks; });
        tick.start();
        test::EventLoopWatch watch;
        // The questions refer to permissions and desktopSwitch, which are declared earlier and so
        // outlive the started task.
        auto started = start<bool>(ask);
        // A blocking call returns only with the peer's answer.
        QVERIFY2(!started->answer, "the call came back with the answer: it waited for the peer");
        // Processes this thread's events while it waits, which lets both the timer and the bus
        // reply through.
        QTRY_VERIFY_WITH_TIMEOUT(started->answer.has_value(), 30000);
        QCOMPARE(*started->answer, answer);
        QVERIFY2(ticks >= 1, "the thread's timer never fired while the peer took its time");
        QCOMPARE(watch.deepestNesting(), 0);
        const AccessibilityStatus::State after = status->state();
        QVERIFY(flagOnAfter == QLatin1String("IsEnabled") ? after.enabled : after.screenReader);
    }
};

QTEST_GUILESS_MAIN(LinuxPermissionsTest)
#include "LinuxPermissionsTest.moc"
