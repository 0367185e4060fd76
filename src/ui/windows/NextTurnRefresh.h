#pragma once

// One refresh on the next turn of the event loop, however many changes ask for it before
// then: a burst of published changes repaints a view once. Main thread.

#include <QObject>
#include <QTimer>

#include <functional>
#include <utility>

namespace talvenor {

class NextTurnRefresh {
public:
    // `owner` is the view: the queued refresh is dropped if it goes first.
    NextTurnRefresh(QObject* owner, std::function<void()> refresh) : owner_(owner), refresh_(std::move(refresh)) {}
    NextTurnRefresh(const NextTurnRefresh&) = delete;
    NextTurnRefresh& operator=(const NextTurnRefresh&) = delete;

    void schedule()
    {
        if (queued_)
            return;
        queued_ = true;
        QTimer::singleShot(0, owner_, [this] {
            queued_ = false;
            refresh_();
        });
    }

private:
    QObject* owner_;
    std::function<void()> refresh_;
    bool queued_ = false;
};

} // namespace talvenor
