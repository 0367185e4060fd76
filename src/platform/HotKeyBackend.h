#pragma once

// System-wide hot keys: a key combination that reaches us whichever window has the
// focus. Combinations are given as a virtual key code and a modifier mask (see
// VirtualKeys.h); each registration carries an id chosen by the caller, and presses
// and releases come back under that id.

#include <QtGlobal>

#include <functional>

namespace talvenor {

// Why a registration failed; 0 is success. Logged as a number, so the values are fixed.
namespace HotKeyStatus {
inline constexpr int ok = 0;
// Another client already owns the combination (or we hold it under another id).
inline constexpr int taken = -1;
// The key code has no key on this keyboard, or the mask holds bits we cannot express.
inline constexpr int unsupported = -2;
// No X11 display to register with (for example a Wayland session without Xwayland).
inline constexpr int noDisplay = -3;
// The display refused the request for another reason.
inline constexpr int failed = -4;
} // namespace HotKeyStatus

class HotKeyBackend {
public:
    enum class EventKind { pressed, released };
    // Called on the main thread, from the event loop, once per press and once per
    // release of a registered combination (auto-repeat already filtered out).
    using EventHandler = std::function<void(quint32 id, EventKind kind)>;

    virtual ~HotKeyBackend() = default;

    // Returns HotKeyStatus::ok, or the reason the combination was refused.
    virtual int registerHotKey(quint32 id, quint32 keyCode, quint32 modifiers) = 0;
    // Forgets a registration; unknown ids are ignored.
    virtual void unregisterHotKey(quint32 id) = 0;

    void setEventHandler(EventHandler handler) { handler_ = std::move(handler); }

    // The process-wide backend: the one installed by setShared(), or one that refuses
    // every registration with noDisplay when none is installed.
    static HotKeyBackend& shared();
    // Installs `backend` (not owned; must outlive its use); nullptr uninstalls.
    static void setShared(HotKeyBackend* backend);

protected:
    void deliver(quint32 id, EventKind kind) const
    {
        if (handler_)
            handler_(id, kind);
    }

private:
    EventHandler handler_;
};

} // namespace talvenor
