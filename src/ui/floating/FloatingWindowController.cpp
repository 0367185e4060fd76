#include "ui/floating/FloatingWindowController.h"

#include <QWidget>

namespace talvenor {

FloatingWindowController::FloatingWindowController(AppState& appState, QObject* parent)
    : QObject(parent), appState_(appState)
{
}

FloatingWindowController::~FloatingWindowController()
{
    delete panel_.data();
}

void FloatingWindowController::show(std::optional<QRectF> anchor)
{
    if (!panel_) {
        // Never takes the keyboard: the text goes to the window the user works in.
        panel_ = new QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint
                                          | Qt::WindowDoesNotAcceptFocus);
        panel_->setObjectName(QStringLiteral("floater"));
        panel_->setAttribute(Qt::WA_ShowWithoutActivating);
        panel_->resize(220, 52);
    }
    if (anchor)
        panel_->move(anchor->bottomLeft().toPoint());
    panel_->show();
}

void FloatingWindowController::hide()
{
    if (panel_)
        panel_->hide();
}

QWidget* FloatingWindowController::window() const
{
    return panel_.data();
}

} // namespace talvenor
