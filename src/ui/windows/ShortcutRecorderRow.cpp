/*
 * Lets the user replace one action's shortcut by pressing the new keys. A click on the button
 * starts recording and puts a filter on the application object; each key press then goes through
 * eventFilter to handle, which has decide judge it and acts on the answer. decide only reads the
 * store, so the judging stays apart from the writing, which handle and the reset button do. Every
 * change of state ends in refresh, which rebuilds the visible row from the store, the recording
 * flag and the current warning.
 */
#include "ui/windows/ShortcutRecorderRow.h"

#include "app/ShortcutStore.h"
#include "platform/VirtualKeys.h"
#include "ui/windows/SettingsForm.h"
#include "ui/windows/WindowLook.h"

#include <QApplication>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace talvenor {

namespace ShortcutRecorder {

namespace {
// Escape in the key numbering of KeyShortcut, which differs from the Qt::Key values; decide
// compares it after the conversion.
constexpr quint32 escapeKeyCode = 53;

// The lock keys count as modifiers too, so pressing Caps Lock while recording neither warns nor
// ends the recording.
bool isModifierKey(int key)
{
    switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Meta:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
    case Qt::Key_ScrollLock:
        return true;
    default:
        return false;
    }
}
} // namespace

QString label(ShortcutAction action)
{
    return action == ShortcutAction::paste ? QCoreApplication::translate("ShortcutRecorderRow", "Dictate, paste when done")
                                           : QCoreApplication::translate("ShortcutRecorderRow", "Dictate, type as you speak");
}

QString actionName(ShortcutAction action)
{
    return action == ShortcutAction::paste ? QStringLiteral("Auto Paste") : QStringLiteral("Stream");
}

QString noModifierWarning()
{
    return QCoreApplication::translate("ShortcutRecorderRow", "Add a modifier (Ctrl, Alt, Shift or Super), or use a function key.");
}

QString conflictWarning(const KeyShortcut& candidate, ShortcutAction other)
{
    return candidate.display() + QStringLiteral(" already starts \"") + actionName(other) + QStringLiteral("\".");
}

// The order of the tests matters: Escape is looked for before modifiers or conflicts, so it can't
// be recorded even as Ctrl+Escape. The store is only read here; handle writes an accepted
// shortcut.
Outcome decide(const QKeyEvent& event, ShortcutAction action, const ShortcutStore& store)
{
    if (event.key() == Qt::Key_Escape)
        return {Outcome::Kind::cancel, std::nullopt, std::nullopt};
    // The empty result has the kind ignore, so recording waits for the rest of the combination.
    // For Ctrl+K, the press of Ctrl ends here and the press of K goes on with Ctrl among its
    // modifiers.
    if (isModifierKey(event.key()))
        return {};
    // A key without a shortcut form yields nothing and is ignored like a lone modifier.
    const std::optional<KeyShortcut> candidate = KeyShortcut::fromEvent(VirtualKeys::keyEventFromQt(event));
    if (!candidate)
        return {};
    if (candidate->keyCode == escapeKeyCode)
        return {Outcome::Kind::cancel, std::nullopt, std::nullopt};
    // A bare letter would be taken from ordinary typing everywhere, so it is refused; a function
    // key such as F5 passes without a modifier.
    if (candidate->carbonModifiers == 0 && !candidate->isFunctionKey())
        return {Outcome::Kind::warn, noModifierWarning(), std::nullopt};
    if (const std::optional<ShortcutAction> other = store.conflict(*candidate, action))
        return {Outcome::Kind::warn, conflictWarning(*candidate, *other), std::nullopt};
    return {Outcome::Kind::accept, std::nullopt, candidate};
}

} // namespace ShortcutRecorder

ShortcutRecorderRow::ShortcutRecorderRow(ShortcutAction action, ShortcutStore& store, QWidget* parent)
    : QWidget(parent), action_(action), store_(store), button_(new QPushButton(this)),
      reset_(new QPushButton(tr("Reset"), this)), warning_(SettingsForm::problem(QStringLiteral("shortcut.warning"), this))
{
    // The action is part of the row's object name only. The children have the same names in every
    // row, so look them up from their row, not from the window.
    const QString id = ShortcutActions::rawValue(action);
    setObjectName(QStringLiteral("shortcutRow.") + id);
    auto* title = new QLabel(ShortcutRecorder::label(action), this);
    WindowLook::name(title, QStringLiteral("shortcut.label"), ShortcutRecorder::label(action));
    WindowLook::name(button_, QStringLiteral("shortcut.button"), tr("Shortcut for %1").arg(ShortcutRecorder::label(action)));
    WindowLook::name(reset_, QStringLiteral("shortcut.reset"), tr("Reset shortcut for %1").arg(ShortcutRecorder::label(action)));
    warning_->setAccessibleName(tr("Shortcut warning"));
    button_->setFont(WindowLook::font(12, QFont::Medium));
    button_->setMinimumWidth(110);
    // The button must not take Return or Space as a click while keys are being recorded.
    button_->setAutoDefault(false);
    reset_->setAutoDefault(false);
    reset_->setFont(WindowLook::caption());

    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    row->addWidget(title);
    row->addStretch(1);
    row->addWidget(button_);
    row->addWidget(reset_);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addLayout(row);
    column->addWidget(warning_);

    // The filter takes key events only, so a mouse click still arrives while recording and serves
    // to cancel it.
    connect(button_, &QPushButton::clicked, this, [this] {
        if (recording_)
            stopRecording();
        else
            startRecording();
    });
    // Recording goes on if it was running. The explicit refresh is needed because the message is
    // not part of the store.
    connect(reset_, &QPushButton::clicked, this, [this] {
        store_.reset(action_);
        message_.reset();
        refresh();
    });
    // Subscribed last, when the widgets that refresh touches exist. The callback captures this, so
    // the subscription is held by the row.
    storeChanges_ = store_.shortcuts.subscribe([this](const ShortcutStore::Mapping&) { refresh(); });
}

ShortcutRecorderRow::~ShortcutRecorderRow()
{
    if (filtering_)
        qApp->removeEventFilter(this);
}

// A second call while recording only clears the warning and redraws, since filtering_ remembers
// that the filter is in place.
void ShortcutRecorderRow::startRecording()
{
    recording_ = true;
    message_.reset();
    if (!filtering_) {
        qApp->installEventFilter(this);
        filtering_ = true;
    }
    refresh();
}

// May be called when nothing is being recorded, as hideEvent does; then it only redraws.
void ShortcutRecorderRow::stopRecording()
{
    recording_ = false;
    if (filtering_) {
        qApp->removeEventFilter(this);
        filtering_ = false;
    }
    refresh();
}

// Installed on the application, this sees the events of every object in the main thread, and
// returning true keeps an event from its receiver. Qt sends ShortcutOverride ahead of the
// KeyPress; only the second is judged, so one press is handled once.
bool ShortcutRecorderRow::eventFilter(QObject* watched, QEvent* event)
{
    if (!recording_)
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::ShortcutOverride:
        // Claimed, so no shortcut of any window fires for the keys being recorded.
        event->accept();
        return true;
    case QEvent::KeyPress:
        handle(*static_cast<QKeyEvent*>(event));
        return true;
    default:
        return QWidget::eventFilter(watched, event);
    }
}

void ShortcutRecorderRow::handle(const QKeyEvent& event)
{
    const ShortcutRecorder::Outcome outcome = ShortcutRecorder::decide(event, action_, store_);
    switch (outcome.kind) {
    case ShortcutRecorder::Outcome::Kind::ignore:
        return;
    case ShortcutRecorder::Outcome::Kind::cancel:
        stopRecording();
        return;
    // Recording stays on after a refusal, so the user can try another combination at once.
    case ShortcutRecorder::Outcome::Kind::warn:
        message_ = outcome.message;
        refresh();
        return;
    // Stored before recording stops, so that the refresh in stopRecording already shows the new
    // shortcut. Only this kind carries a shortcut, which makes the dereference valid.
    case ShortcutRecorder::Outcome::Kind::accept:
        store_.set(*outcome.shortcut, action_);
        stopRecording();
        return;
    }
}

// Without this, a row hidden by a tab change would go on swallowing the program's key presses.
void ShortcutRecorderRow::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    stopRecording();
}

void ShortcutRecorderRow::refresh()
{
    button_->setText(recording_ ? tr("Press keys…") : store_.shortcut(action_).display());
    // Reset is offered only while the shortcut in force differs from the default.
    reset_->setVisible(store_.shortcut(action_) != ShortcutStore::defaultShortcut(action_));
    warning_->setVisible(message_.has_value());
    warning_->setText(message_.value_or(QString()));
    setProperty("recording", recording_);
}

} // namespace talvenor
