/*
 * Runs work on one thread by posting it as queued calls to context_, an object that lives there,
 * so the thread's event loop keeps the order of posting.
 */
#include "foundation/SerialQueue.h"

#include <QSemaphore>
#include <QThread>

namespace talvenor {

SerialQueue::SerialQueue(const QString& label) : label_(label), thread_(new QThread), context_(new QObject)
{
    thread_->setObjectName(label);
    context_->moveToThread(thread_);
    thread_->start();
}

SerialQueue::~SerialQueue()
{
    // Queued calls ahead of the quit still run, so work handed over is not lost.
    QMetaObject::invokeMethod(context_, [t = thread_] { t->quit(); }, Qt::QueuedConnection);
    thread_->wait();
    // The thread has ended by now, so no call can still be using the context.
    delete context_;
    delete thread_;
}

void SerialQueue::async(std::function<void()> work)
{
    QMetaObject::invokeMethod(context_, std::move(work), Qt::QueuedConnection);
}

void SerialQueue::sync(const std::function<void()>& work)
{
    // Waiting here on the queue's own thread would block the loop that must run the work.
    if (isCurrent()) {
        work();
        return;
    }
    QSemaphore done;
    QMetaObject::invokeMethod(
        context_,
        [&] {
            work();
            done.release();
        },
        Qt::QueuedConnection);
    done.acquire();
}

bool SerialQueue::isCurrent() const
{
    return QThread::currentThread() == thread_;
}

} // namespace talvenor
