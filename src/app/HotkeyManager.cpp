/*
 * Registers global hot keys with the desktop backend and brings its press and release events to
 * the stored handlers. Each registration uses up an id, and the handlers are stored under it once
 * the backend has accepted; events come back with that id. Both kinds of event then pass through
 * runLater(). The two handler tables and the set of ids describe the same registrations, so they
 * have to be changed together.
 */
#include "app/HotkeyManager.h"

#include "foundation/Log.h"
#include "platform/HotKeyBackend.h"

#include <QPointer>

#include <limits>

namespace talvenor {

HotkeyManager& HotkeyManager::shared()
{
    // Left alive to the end of the process: the backend may still call into it.
    static HotkeyManager* manager = new HotkeyManager(HotKeyBackend::shared());
    return *manager;
}

HotkeyManager::HotkeyManager(HotKeyBackend& backend, QObject* parent) : QObject(parent), backend_(backend)
{
    setupEventHandler();
}

HotkeyManager::~HotkeyManager()
{
    for (quint32 id : references_)
        backend_.unregisterHotKey(id);
    // The installed callback holds a plain pointer to this object, so it must be gone from the
    // backend before the object is.
    backend_.setEventHandler({});
}

void HotkeyManager::setupEventHandler()
{
    backend_.setEventHandler([this](quint32 id, HotKeyBackend::EventKind kind) {
        if (kind == HotKeyBackend::EventKind::released)
            handleRelease(id);
        else
            handleHotkey(id);
    });
}

std::optional<quint32> HotkeyManager::registerReturningId(quint32 keyCode, quint32 carbonModifiers, Handler handler,
                                                          Handler released)
{
    if (idsExhausted_) {
        // Handing out an id twice would route one key to another's handler.
        Log::write(QStringLiteral("[HotkeyManager] No hotkey ids left; not registering"));
        return std::nullopt;
    }
    // The id is used up before the backend is asked: if 1 is refused, the next attempt gets 2.
    const quint32 id = nextId_;
    // The highest number is still given out once. Counting on from it would wrap to 0 and start
    // the ids again.
    if (nextId_ == std::numeric_limits<quint32>::max())
        idsExhausted_ = true;
    else
        ++nextId_;

    const int status = backend_.registerHotKey(id, keyCode, carbonModifiers);
    if (status != HotKeyStatus::ok) {
        Log::write(QStringLiteral("[HotkeyManager] Failed to register hotkey, status: %1").arg(status));
        return std::nullopt;
    }
    hotkeys_[id] = std::move(handler);
    // Without a release handler nothing is stored, and a release event then finds no entry and
    // does nothing.
    if (released)
        releases_[id] = std::move(released);
    references_.insert(id);
    Log::write(QStringLiteral("[HotkeyManager] Registered hotkey %1 successfully").arg(id));
    return id;
}

void HotkeyManager::unregisterAll()
{
    // Erasing the handlers also silences presses already queued, since their lookup comes later
    // and finds nothing. The set is cleared after the loop, as it must not change while it is
    // walked.
    for (quint32 id : references_) {
        backend_.unregisterHotKey(id);
        hotkeys_.erase(id);
        releases_.erase(id);
    }
    references_.clear();
}

void HotkeyManager::handleHotkey(quint32 id)
{
    Log::write(QStringLiteral("[HotkeyManager] Hotkey %1 triggered").arg(id));
    runLater(&HotkeyManager::hotkeys_, id);
}

void HotkeyManager::handleRelease(quint32 id)
{
    runLater(&HotkeyManager::releases_, id);
}

// The table is named by a pointer to member, so presses and releases share this code and the map
// is reached only after the manager is known to be alive.
void HotkeyManager::runLater(std::map<quint32, Handler> HotkeyManager::*table, quint32 id)
{
    // Looked up when the turn comes, so a handler unregistered meanwhile does not run.
    QMetaObject::invokeMethod(
        this,
        [self = QPointer<HotkeyManager>(this), table, id] {
            if (!self)
                return;
            auto& handlers = (*self).*table;
            auto it = handlers.find(id);
            if (it == handlers.end())
                return;
            // A copy: the handler may unregister everything, which destroys the stored one.
            Handler handler = it->second;
            handler();
        },
        Qt::QueuedConnection);
}

} // namespace talvenor
