#pragma once

#include <QString>

#include <array>
#include <optional>

namespace talvenor {

// The two ways of dictating, each with its own global shortcut.
enum class ShortcutAction {
    paste,  // the text is inserted when the dictation ends
    stream, // the text is typed while the user speaks
};

namespace ShortcutActions {

inline constexpr std::array<ShortcutAction, 2> allCases{ShortcutAction::paste, ShortcutAction::stream};

QString rawValue(ShortcutAction action);
// Exactly "paste" or "stream"; anything else is none.
std::optional<ShortcutAction> fromRawValue(const QString& raw);
inline QString id(ShortcutAction action) { return rawValue(action); }

} // namespace ShortcutActions
} // namespace talvenor
