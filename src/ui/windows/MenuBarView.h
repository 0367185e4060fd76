#pragma once

#include "foundation/Published.h"

#include <QWidget>

class QLabel;

namespace talvenor {

class AppState;

// The window under the status icon. Its full contents come with the menu-bar issue;
// here it shows the state and offers Settings and Quit.
class MenuBarView : public QWidget {
    Q_OBJECT
public:
    explicit MenuBarView(AppState& appState, QWidget* parent = nullptr);
    void refresh();

private:
    AppState& appState_;
    QLabel* status_;
    Subscription changes_;
    bool refreshQueued_ = false;
};

} // namespace talvenor
