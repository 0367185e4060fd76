#pragma once

// What the root needs of every floater: a refresh from the controller's state and the
// size it takes, surface included. Main thread.

#include <QEvent>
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

protected:
    // Sets the colours that follow the light or dark palette; called again on every
    // palette change.
    virtual void applyColors() {}
    void changeEvent(QEvent* event) override
    {
        if (event->type() == QEvent::PaletteChange)
            applyColors();
        QWidget::changeEvent(event);
    }
};

} // namespace talvenor
