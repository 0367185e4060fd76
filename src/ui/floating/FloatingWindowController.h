#pragma once

// The floating status panel's controller. This build has a plain panel that only shows
// and hides; the floating-window work gives it its views.

#include <QObject>
#include <QPointer>
#include <QRectF>

#include <optional>

class QWidget;

namespace talvenor {

class AppState;

class FloatingWindowController : public QObject {
    Q_OBJECT
public:
    explicit FloatingWindowController(AppState& appState, QObject* parent = nullptr);
    ~FloatingWindowController() override;

    // At `anchor` when given, else where the panel was.
    void show(std::optional<QRectF> anchor);
    void hide();

    // The panel's window, once made.
    QWidget* window() const;

private:
    AppState& appState_;
    QPointer<QWidget> panel_;
};

} // namespace talvenor
