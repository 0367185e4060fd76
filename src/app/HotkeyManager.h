#pragma once

// The registrar of global hot keys. It deals in virtual key codes, modifier masks and
// numeric ids; the desktop side is a HotKeyBackend. Handlers never run inside the
// desktop's event callback: each press or release queues one call on the main thread,
// which looks its handler up when it runs.

#include <QObject>

#include <functional>
#include <map>
#include <optional>
#include <set>

namespace talvenor {

class HotKeyBackend;

class HotkeyManager final : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void()>;

    // The process's manager, over HotKeyBackend::shared() as it is at first use.
    // Created on first use, never destroyed.
    static HotkeyManager& shared();

    // A manager of its own over `backend` (tests); `backend` must outlive it.
    explicit HotkeyManager(HotKeyBackend& backend, QObject* parent = nullptr);
    ~HotkeyManager() override;

    // The new hot key's id, or none when the desktop refuses the combination. Ids start
    // at 1 and are never given twice, also not after unregisterAll() or a refusal.
    std::optional<quint32> registerReturningId(quint32 keyCode, quint32 carbonModifiers, Handler handler,
                                               Handler released = {});
    void unregisterAll();

private:
    void setupEventHandler();
    void handleHotkey(quint32 id);
    void handleRelease(quint32 id);
    void runLater(std::map<quint32, Handler> HotkeyManager::*table, quint32 id);

    HotKeyBackend& backend_;
    std::map<quint32, Handler> hotkeys_;
    std::map<quint32, Handler> releases_;
    // Ids registered with the backend; the backend knows its registrations by id.
    std::set<quint32> references_;
    quint32 nextId_ = 1;
    bool idsExhausted_ = false;
};

} // namespace talvenor
