#pragma once

// The settings row that changes one action's global shortcut: it shows the shortcut in
// force, records the next key combination while asked to, refuses combinations that
// are no use as a global shortcut or that the other action has, and offers the default
// back. While recording, an application-wide event filter takes every key press (and
// the shortcut check before it), so nothing else in the program sees the keys; the
// filter goes when recording stops, the row hides or the window closes. Main thread.

#include "app/KeyShortcut.h"
#include "app/ShortcutAction.h"
#include "foundation/Published.h"

#include <QWidget>

#include <optional>

class QKeyEvent;
class QLabel;
class QPushButton;

namespace talvenor {

class ShortcutStore;

namespace ShortcutRecorder {
QString label(ShortcutAction action);
// The other action's name as the conflict warning gives it.
QString actionName(ShortcutAction action);
QString noModifierWarning();
QString conflictWarning(const KeyShortcut& candidate, ShortcutAction other);

// What one key press while recording does.
struct Outcome {
    enum class Kind { ignore, cancel, warn, accept } kind = Kind::ignore;
    std::optional<QString> message;  // for warn
    std::optional<KeyShortcut> shortcut; // for accept
};
// A modifier pressed alone is ignored; Escape with any modifiers cancels.
Outcome decide(const QKeyEvent& event, ShortcutAction action, const ShortcutStore& store);
} // namespace ShortcutRecorder

class ShortcutRecorderRow : public QWidget {
    Q_OBJECT
public:
    ShortcutRecorderRow(ShortcutAction action, ShortcutStore& store, QWidget* parent = nullptr);
    ~ShortcutRecorderRow() override;

    ShortcutAction action() const { return action_; }
    bool isRecording() const { return recording_; }
    std::optional<QString> message() const { return message_; }

    void startRecording();
    void stopRecording();

    QPushButton* shortcutButton() const { return button_; }
    QPushButton* resetButton() const { return reset_; }
    QLabel* warning() const { return warning_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void handle(const QKeyEvent& event);
    void refresh();

    ShortcutAction action_;
    ShortcutStore& store_;
    bool recording_ = false;
    bool filtering_ = false;
    std::optional<QString> message_;
    QPushButton* button_;
    QPushButton* reset_;
    QLabel* warning_;
    Subscription storeChanges_;
};

} // namespace talvenor
