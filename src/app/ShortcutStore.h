#pragma once

// The user's two global shortcuts, persisted as JSON data under "shortcuts.v1". Only
// the user's choices are kept; an action without one uses its default. Main thread.

#include "app/KeyShortcut.h"
#include "app/ShortcutAction.h"
#include "foundation/Published.h"

#include <map>
#include <optional>

namespace talvenor {

class DefaultsStore;

class ShortcutStore {
public:
    using Mapping = std::map<ShortcutAction, KeyShortcut>;

    static inline const QString key = QStringLiteral("shortcuts.v1");
    static KeyShortcut defaultShortcut(ShortcutAction action);

    // The process's store over the standard settings; created on first use.
    static ShortcutStore& shared();

    // A store over `defaults` (the standard settings when null, looked up at each use),
    // loaded now. A stored value that cannot be read leaves both defaults in force and
    // the stored value as it is.
    explicit ShortcutStore(DefaultsStore* defaults = nullptr);
    ShortcutStore(const ShortcutStore&) = delete;
    ShortcutStore& operator=(const ShortcutStore&) = delete;

    // Told before each assignment to `shortcuts` (for views that redraw).
    ObjectWillChange objectWillChange;
    // Every assignment is persisted before observers hear of it. subscribe() gives the
    // current mapping first, onSet() only later assignments.
    Published<Mapping> shortcuts;

    KeyShortcut shortcut(ShortcutAction action) const;
    // The other action whose shortcut in force equals `shortcut`, if any.
    std::optional<ShortcutAction> conflict(const KeyShortcut& shortcut, ShortcutAction excluding) const;
    void set(const KeyShortcut& shortcut, ShortcutAction action);
    void reset(ShortcutAction action);

    // The bytes persisted for `mapping` (compact JSON).
    static QByteArray encode(const Mapping& mapping);
    // The mapping held by stored bytes, or none when they cannot be decoded.
    static std::optional<Mapping> decode(const QByteArray& data);

private:
    DefaultsStore& defaults() const;
    void persist();

    DefaultsStore* defaults_;
    Subscription persistence_;
};

} // namespace talvenor
