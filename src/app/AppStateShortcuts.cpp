// The two global shortcuts: registration, press-to-talk versus hands-free, and the
// hands-free time limit.

#include "app/AppState.h"
#include "app/HotkeyManager.h"
#include "app/ShortcutStore.h"
#include "foundation/Log.h"

#include <QCoreApplication>

namespace talvenor {

// Registers the two global shortcuts and turns their presses and releases into starting and
// stopping a dictation. applyShortcuts runs once here and again after each change in the store,
// wiring both keys to shortcutPressed and shortcutReleased. These share pressStartedRecordingAt,
// set by the press that starts a recording and cleared on release. A long hold stops on release,
// while a short tap leaves the dictation hands-free until the next press or the time limit.
void AppState::registerHotkeys()
{
    applyShortcuts();
    // onSet skips the value current now: the registration above already applied it.
    cancellables.push_back(ShortcutStore::shared().shortcuts.onSet([this, alive = lifetime()](const auto&) {
        // Delivered on the main queue, after the store has finished its assignment.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [this, alive] {
                if (alive)
                    applyShortcuts();
            },
            Qt::QueuedConnection);
    }));
}

void AppState::applyShortcuts()
{
    HotkeyManager& manager = HotkeyManager::shared();
    // Everything is dropped before registering again, so a changed shortcut does not leave its old
    // keys active.
    manager.unregisterAll();
    QStringList refused;
    const KeyShortcut paste = ShortcutStore::shared().shortcut(ShortcutAction::paste);
    const KeyShortcut stream = ShortcutStore::shared().shortcut(ShortcutAction::stream);
    for (const auto& [shortcut, mode] : {std::pair{paste, InputMode::clipboard}, std::pair{stream, InputMode::streaming}}) {
        const auto id = manager.registerReturningId(
            shortcut.keyCode, shortcut.carbonModifiers,
            [this, alive = lifetime(), mode] {
                if (alive)
                    shortcutPressed(mode);
            },
            [this, alive = lifetime()] {
                if (alive)
                    shortcutReleased();
            });
        // A refusal does not end the loop, so the other shortcut is still tried; the error text
        // names each one that failed.
        if (!id)
            refused << shortcut.display();
    }
    if (refused.isEmpty())
        shortcutRegistrationError = std::nullopt;
    else
        shortcutRegistrationError = QStringLiteral("The desktop refused ") + refused.join(QStringLiteral(" and "))
                                    + QStringLiteral("; another app may own it.");
    Log::write(QStringLiteral("[AppState] Hotkeys registered: ") + paste.display() + QStringLiteral(", ")
               + stream.display());
}

void AppState::shortcutPressed(InputMode mode)
{
    if (!isRecording.get() && !isConnecting.get()) {
        // Set before startRecording, because runStart reads it at the end to decide whether the
        // key is still held or the hands-free limit must be armed.
        pressStartedRecordingAt = Clock::shared().date();
        startRecording(mode);
        return;
    }
    // The start-press still held means this is the other shortcut: leave the dictation be.
    if (!pressStartedRecordingAt)
        stopRecording();
}

void AppState::shortcutReleased()
{
    // The release of a press that stopped a dictation finds no start time and does nothing.
    if (!pressStartedRecordingAt)
        return;
    const double held = double(pressStartedRecordingAt->msecsTo(Clock::shared().date())) / 1000.0;
    pressStartedRecordingAt = std::nullopt;
    // If the threshold were 0.5, a hold of 0.7 seconds would stop here, and a tap of 0.2 would go
    // on hands-free.
    if (held >= holdThresholdSeconds) {
        Log::write(QStringLiteral("[AppState] Hold released, stopping"));
        stopRecording();
    } else {
        armHandsFreeStop();
    }
}

void AppState::armHandsFreeStop()
{
    // One deadline at a time. A tap released while still connecting arms it, and runStart arms it
    // again once recording begins, so the limit then counts from the actual start.
    handsFreeStopWork.cancel();
    handsFreeStopWork = Clock::shared().after(handsFreeLimitSeconds, [this, alive = lifetime()] {
        if (!alive || !isRecording.get())
            return;
        Log::write(QStringLiteral("[AppState] Hands-free limit reached, stopping"));
        stopRecording();
    });
}

} // namespace talvenor
