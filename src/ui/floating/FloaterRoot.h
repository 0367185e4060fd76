#pragma once

// The one view the floating panel hosts. It shows exactly one floater, chosen by the
// router from the controller's state, on a surface in the floater's own shape, and
// reports the floater's size through `onSize` each time that size changes (1 x 1 when
// there is nothing to show). The floater is replaced only when the router picks
// another kind; otherwise it refreshes in place. Main thread.

#include "foundation/Published.h"
#include "ui/floating/FloaterRouter.h"

#include <QSizeF>
#include <QWidget>

#include <functional>

namespace talvenor {

class AppState;
class AuthService;
class FloaterOperations;
class FloaterView;

class FloaterRoot : public QWidget {
    Q_OBJECT
public:
    FloaterRoot(AppState& appState, FloaterOperations& operations, std::function<void(const QSizeF&)> onSize,
                QWidget* parent = nullptr);
    ~FloaterRoot() override;

    // Re-reads the state now (changes of the state also refresh, once per turn of the
    // event loop).
    void refresh();

    FloaterKind kind() const { return kind_; }
    FloaterShape shape() const { return FloaterRouter::shape(kind_); }
    FloaterView* floater() const { return floater_; }
    QSizeF measuredSize() const { return measured_; }
    // Whether the last refresh asked the floater to animate: one of the expanded,
    // recording and suggestion flags changed, and motion is not reduced.
    bool lastRefreshAnimated() const { return lastAnimated_; }
    // How many floaters were made so far (a refresh that keeps the kind makes none).
    int floatersMade() const { return made_; }

    QSize sizeHint() const override { return measured_.toSize(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    FloaterView* make(FloaterKind kind);
    void scheduleRefresh();

    AppState& appState_;
    FloaterOperations& operations_;
    std::function<void(const QSizeF&)> onSize_;
    FloaterKind kind_ = FloaterKind::empty;
    FloaterView* floater_ = nullptr;
    QSizeF measured_{0, 0};
    struct Keys {
        bool floaterExpanded = false;
        bool isRecording = false;
        bool showSuggestions = false;
        bool operator==(const Keys&) const = default;
    } keys_;
    bool lastAnimated_ = false;
    int made_ = 0;
    bool refreshQueued_ = false;
    Subscription observer_;
};

} // namespace talvenor
