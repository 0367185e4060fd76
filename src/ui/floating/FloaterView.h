#pragma once

// What the root needs of every floater: a refresh from the controller's state and the
// size it takes, surface included. Main thread.

#include <QWidget>

namespace talvenor {

class FloaterView : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    // Re-reads the state; `animated` asks for the floater's own transitions (a panel's
    // fade), which the root refuses under reduced motion.
    virtual void refresh(bool animated) = 0;
    virtual QSize floaterSize() const { return sizeHint(); }
};

} // namespace talvenor
