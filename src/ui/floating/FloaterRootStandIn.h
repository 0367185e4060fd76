#pragma once

// Until the floaters arrive, the floating window's root shows the sign-in prompt, or
// names in words what the floaters will show for the current state, and reports its
// measured size like the real root: 1 x 1 when there is nothing to show. Main thread.

#include <QSizeF>
#include <QWidget>

#include <functional>

class QLabel;

namespace talvenor {

class AppState;
class LoginPromptView;

class FloaterRootStandIn : public QWidget {
    Q_OBJECT
public:
    FloaterRootStandIn(AppState& appState, std::function<void()> hideFloatingWindow,
                       std::function<void(const QSizeF&)> onSize, QWidget* parent = nullptr);

    // The state in words ("" when there is nothing to show) and a stable key for it.
    struct Description {
        QString key;
        QString words;
    };
    static Description describe(const AppState& appState);

    // Re-reads the state; calls onSize when the measured size changed.
    void refresh();
    QSizeF measuredSize() const { return measured_; }

private:
    AppState& appState_;
    std::function<void(const QSizeF&)> onSize_;
    LoginPromptView* prompt_;
    QLabel* words_;
    QSizeF measured_{0, 0};
};

} // namespace talvenor
