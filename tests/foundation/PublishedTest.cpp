/*
 * Checks how values and events reach subscribers, directly or through a serial queue, and how
 * subscriptions and lifetime tokens end. Direct subscribers run inside the assignment or send, so
 * their results can be read at once. Queued ones need an empty sync first, which waits for the
 * work ahead of it.
 */
#include "foundation/Lifetime.h"
#include "foundation/Published.h"
#include "foundation/SerialQueue.h"

#include <QCoreApplication>
#include <QTest>
#include <QThread>

using namespace talvenor;

class PublishedTest : public QObject {
    Q_OBJECT
private slots:
    void notifiesEveryAssignmentIncludingUnchanged()
    {
        ObjectWillChange owner;
        int ownerNotes = 0;
        auto o = owner.subscribe([&] { ++ownerNotes; });
        Published<int> value(5, &owner);
        QList<int> seen;
        auto s = value.subscribe([&](const int& v) { seen << v; });
        value = 5;
        value = 6;
        value = 6;
        // The first 5 arrives on subscribing, the other three values from the assignments, changed
        // or not. The owner has no initial call, hence 3.
        QCOMPARE(seen, (QList<int>{5, 5, 6, 6}));
        QCOMPARE(ownerNotes, 3);
    }

    void ownerHearsBeforeTheValueIsStored()
    {
        ObjectWillChange owner;
        Published<QString> text(QStringLiteral("old"), &owner);
        QString readInWillChange;
        // Reads the value from inside the notice, which shows whether it was stored yet.
        auto o = owner.subscribe([&] { readInWillChange = text.get(); });
        text = QStringLiteral("new");
        QCOMPARE(readInWillChange, QStringLiteral("old"));
    }

    void cancelledSubscriptionHearsNothing()
    {
        Subject<int> subject;
        int calls = 0;
        {
            // Leaving the block destroys the subscription handle, and that alone unsubscribes.
            auto s = subject.subscribe([&](const int&) { ++calls; });
            subject.send(1);
        }
        subject.send(2);
        QCOMPARE(calls, 1);
        QCOMPARE(subject.subscriberCount(), 0);
    }

    void queuedDeliveryRunsOnTheContextThreadAndStopsWhenCancelled()
    {
        Subject<int> subject;
        SerialQueue queue(QStringLiteral("io.talvenor.test"));
        QThread* deliveredOn = nullptr;
        int value = 0;
        auto s = subject.subscribe(queue.context(), [&](const int& v) {
            deliveredOn = QThread::currentThread();
            value = v;
        });
        subject.send(7);
        // Drains the queue, so both variables are written before this thread reads them.
        queue.sync([] {});
        QCOMPARE(value, 7);
        QCOMPARE(deliveredOn, queue.context()->thread());

        // A value already posted is dropped once the subscription is cancelled.
        queue.async([] { QThread::msleep(20); });
        // The 20 ms sleep keeps the queue busy, so 8 waits behind it and is cancelled before its
        // turn. The value therefore stays 7.
        subject.send(8);
        s.cancel();
        queue.sync([] {});
        QCOMPARE(value, 7);
    }

    void lifetimeTokensOutliveTheirOwner()
    {
        Lifetime::Token token;
        QVERIFY(!token); // a token of nothing is never alive
        {
            Lifetime owner;
            token = owner.token();
            QVERIFY(token);
            Lifetime early;
            auto ended = early.token();
            // Ending early kills the token while its owner is still in scope.
            early.end();
            QVERIFY(!ended);
        }
        QVERIFY(!token);
    }

    void serialQueueRunsInOrderAndSyncInlineOnItself()
    {
        SerialQueue queue(QStringLiteral("io.talvenor.order"));
        QList<int> order;
        // Captures i by value, since the loop may have moved on before the lambda runs.
        for (int i = 0; i < 50; ++i)
            queue.async([&order, i] { order << i; });
        bool nested = false;
        // The inner sync runs on the queue's own thread, where waiting for itself would deadlock,
        // so it must run inline. The outer one also waits for the 50 queued appends.
        queue.sync([&] { queue.sync([&] { nested = queue.isCurrent(); }); });
        QCOMPARE(order.size(), 50);
        for (int i = 0; i < 50; ++i)
            QCOMPARE(order[i], i);
        QVERIFY(nested);
        QVERIFY(!queue.isCurrent());
    }
};

QTEST_GUILESS_MAIN(PublishedTest)
#include "PublishedTest.moc"
