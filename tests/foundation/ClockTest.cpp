/*
 * Checks timer behaviour against a virtual clock, whose time the tests move with advance(), and
 * against the system clock. The virtual tests cover order, nested scheduling, repetition, tokens
 * and delivery on a queue without waiting for real time. The system clock test needs a running
 * event loop, which the QTest wait helpers provide.
 */
#include "foundation/Clock.h"
#include "foundation/SerialQueue.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

using namespace talvenor;

class ClockTest : public QObject {
    Q_OBJECT
private slots:
    void virtualClockRunsDueCallbacksInTimeOrder()
    {
        VirtualClock clock;
        QStringList ran;
        // The returned token is dropped here and the callback still runs, so dropping a token does
        // not cancel.
        clock.after(2.0, [&] { ran << "b"; });
        clock.after(1.0, [&] { ran << "a"; });
        auto cancelled = clock.after(1.5, [&] { ran << "x"; });
        cancelled.cancel();
        // 1.9 lies past the cancelled callback's 1.5 but short of 2.0, so "a" alone may have run.
        clock.advance(1.9);
        QCOMPARE(ran, QStringList{"a"});
        clock.advance(0.1);
        QCOMPARE(ran, (QStringList{"a", "b"}));
        QCOMPARE(clock.pendingCount(), 0);
    }

    void callbacksSeeTheirOwnTimeAndMayScheduleMore()
    {
        VirtualClock clock;
        const double start = clock.uptime();
        QList<double> times;
        // The inner callback falls due at 1.0 + 0.5 = 1.5, inside the single advance(10). The
        // clock must therefore stop at each due time and look again for new work, not jump
        // straight to 10.
        clock.after(1.0, [&] {
            times << clock.uptime() - start;
            clock.after(0.5, [&] { times << clock.uptime() - start; });
        });
        clock.advance(10);
        QCOMPARE(times, (QList<double>{1.0, 1.5}));
        QCOMPARE(clock.uptime() - start, 10.0);
    }

    void repeatingTimerUntilCancelled()
    {
        VirtualClock clock;
        int ticks = 0;
        auto token = clock.every(300, nullptr, [&] { ++ticks; });
        // Ticks fall at 300, 600 and 900; one due exactly at the end of the advance counts.
        clock.advance(900);
        QCOMPARE(ticks, 3);
        token.cancel();
        clock.advance(900);
        QCOMPARE(ticks, 3);
        QVERIFY(!token.isScheduled());
    }

    void oneShotTokenIsSpentAfterRunning()
    {
        VirtualClock clock;
        auto token = clock.after(1, [] {});
        QVERIFY(token.isScheduled());
        clock.advance(1);
        QVERIFY(!token.isScheduled());
    }

    void virtualCallbackForAQueueRunsOnThatQueue()
    {
        VirtualClock clock;
        SerialQueue queue(QStringLiteral("io.talvenor.clock-test"));
        bool onQueue = false;
        clock.after(1, queue.context(), [&] { onQueue = queue.isCurrent(); });
        clock.advance(1);
        // An empty sync waits for the work queued before it, so the flag is set before it is read.
        queue.sync([] {});
        QVERIFY(onQueue);
    }

    void systemClockFiresOnceAndHonoursCancel()
    {
        SystemClock clock;
        int fired = 0;
        clock.after(0.01, [&] { ++fired; });
        // Adds 100, so a callback that ran despite the cancel could not pass for the expected 1.
        auto cancelled = clock.after(0.01, [&] { fired += 100; });
        cancelled.cancel();
        QTRY_COMPARE_WITH_TIMEOUT(fired, 1, 2000);
        // Waits well past the 10 ms due time, so that a second firing would show.
        QTest::qWait(30);
        QCOMPARE(fired, 1);
    }

    void installedClockIsTheSharedOne()
    {
        {
            VirtualClock::Installed installed;
            QCOMPARE(&Clock::shared(), static_cast<Clock*>(&installed.clock));
        }
        QVERIFY(dynamic_cast<SystemClock*>(&Clock::shared()) != nullptr);
    }
};

QTEST_GUILESS_MAIN(ClockTest)
#include "ClockTest.moc"
