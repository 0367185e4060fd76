#pragma once

// Notices an event loop entered on the main thread while it watches: QEventLoop::exec,
// a dialog's exec(), a blocking wait that spins a loop of its own. Every event the main
// thread delivers, and every wake-up of its event dispatcher, looks at how many event
// loops are running; deepestNesting() is the most seen above the level at construction.
// The test itself must not run an event loop while it watches (QTRY_* and qWait only
// process events; test::await() runs a loop).

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>

#include <algorithm>

namespace talvenor::test {

class EventLoopWatch : public QObject {
public:
    EventLoopWatch() : baseline_(QThread::currentThread()->loopLevel())
    {
        QCoreApplication::instance()->installEventFilter(this);
        if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance())
            connect(dispatcher, &QAbstractEventDispatcher::awake, this, [this] { look(); });
    }
    ~EventLoopWatch() override { QCoreApplication::instance()->removeEventFilter(this); }

    int deepestNesting() const { return deepest_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        look();
        return QObject::eventFilter(watched, event);
    }

private:
    void look()
    {
        if (QThread::currentThread() == thread())
            deepest_ = std::max(deepest_, QThread::currentThread()->loopLevel() - baseline_);
    }

    int baseline_;
    int deepest_ = 0;
};

} // namespace talvenor::test
