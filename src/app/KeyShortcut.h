#pragma once

// One global shortcut: a virtual key code (the key's position on a US keyboard) and a
// modifier mask (ModifierMask in platform/VirtualKeys.h). Stored and compared as given;
// nothing is normalised.

#include <QJsonObject>
#include <QString>

#include <initializer_list>
#include <optional>

namespace talvenor {

struct KeyEvent;

struct KeyShortcut {
    quint32 keyCode = 0;
    quint32 carbonModifiers = 0;

    KeyShortcut() = default;
    constexpr KeyShortcut(quint32 code, quint32 modifiers) : keyCode(code), carbonModifiers(modifiers) {}
    // The masks are combined with OR. Both the code and the combined mask must lie in
    // the unsigned 32-bit range (the callers pass constants).
    KeyShortcut(qint64 keyCode, std::initializer_list<qint64> modifiers);

    // From a key-down event: its key's virtual code, with Command (Super), Option (Alt),
    // Control and Shift taken from the modifier state and every other state bit (Caps
    // Lock, NumLock, …) dropped. None for a key that has no virtual code.
    static std::optional<KeyShortcut> fromEvent(const KeyEvent& event);

    // The modifier names (Ctrl, Alt, Shift, Super, in this order), then the key's US name,
    // or "Key " and the code for a key without a name, joined by "+": "Alt+Shift+Space".
    QString display() const;
    // F1 to F20.
    bool isFunctionKey() const;

    // {"keyCode": n, "carbonModifiers": n}
    QJsonObject toJson() const;
    // Both members must be whole JSON numbers in the unsigned 32-bit range; other
    // members are ignored.
    static std::optional<KeyShortcut> fromJson(const QJsonValue& value);

    bool operator==(const KeyShortcut&) const = default;
};

} // namespace talvenor
