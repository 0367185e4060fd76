#pragma once

// A named worker thread that runs submitted work one item at a time, in order.
// It has a Qt event loop, so timers and sockets created on it work.

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QThread;

namespace talvenor {

class SerialQueue {
public:
    explicit SerialQueue(const QString& label);
    ~SerialQueue(); // finishes queued work, then stops the thread
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const QString& label() const { return label_; }

    void async(std::function<void()> work);
    // Waits for `work` to finish. Runs inline when called from the queue itself.
    void sync(const std::function<void()>& work);
    bool isCurrent() const;

    // An object living on the queue's thread: the context for timers and queued calls.
    QObject* context() const { return context_; }

private:
    QString label_;
    QThread* thread_;
    QObject* context_;
};

} // namespace talvenor
