#pragma once

// The spoken-language menu shared by the listening strip, the tray window and the
// settings: its items (different for the cloud and the on-device engine, with the
// on-device downloads) and the short label on its button. Main thread.

#include <QList>
#include <QString>

#include <functional>
#include <optional>

class QMenu;

namespace talvenor {

class AppState;
class ModelManager;

struct LanguageMenuItem {
    enum class Kind { section, button, text, divider };
    Kind kind = Kind::text;
    QString title;
    bool checked = false;             // shown with the "checkmark" symbol
    std::optional<QString> code;      // what a button selects; none selects automatic detection
    bool operator==(const LanguageMenuItem&) const = default;
};

namespace LanguageMenuContent {
QList<LanguageMenuItem> items(const AppState& appState, const ModelManager& models);
// Fills `menu` with the items; a button calls `select` with its code.
void populate(QMenu* menu, const QList<LanguageMenuItem>& items,
              const std::function<void(const std::optional<QString>&)>& select);
} // namespace LanguageMenuContent

namespace LanguageMenuBadge {
// With no model manager given, the shared one is used.
QString text(const AppState& appState, const ModelManager* models = nullptr);
} // namespace LanguageMenuBadge

// A file size as file managers show it, in decimal units: "Zero KB", "532 bytes",
// "84 KB", "12.3 MB", "1.52 GB".
QString formatFileByteCount(qint64 bytes);

} // namespace talvenor
