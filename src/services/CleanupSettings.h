#pragma once

// The clean-up configuration with the user's own vendor key: the switch, the vendor and
// the model in the settings store, the key in the keyring. Main thread.

#include "foundation/Published.h"

#include <QList>
#include <QSet>
#include <QString>

#include <optional>

namespace talvenor {

struct CleanupModel {
    QString id;
    QString name;
    QString tier; // "fast", "balanced" or "best"
    bool operator==(const CleanupModel&) const = default;
};

enum class CleanupProvider { anthropic, openai, xai, google };

namespace CleanupProviders {
const QList<CleanupProvider>& all();
QString rawValue(CleanupProvider provider);
std::optional<CleanupProvider> fromRawValue(const QString& text);
QString displayName(CleanupProvider provider);
// The first is the vendor's default, the second its overload fallback.
const QList<CleanupModel>& models(CleanupProvider provider);
} // namespace CleanupProviders

class CleanupSettings {
public:
    static CleanupSettings& shared();
    // Reads the stored values; the keyring is left alone when `touchKeyring` is false.
    explicit CleanupSettings(bool touchKeyring);

    static inline const QString enabledKey = QStringLiteral("cleanupEnabled");
    static inline const QString providerKey = QStringLiteral("cleanupProvider");
    static inline const QString modelKey = QStringLiteral("cleanupModel");

    static const QSet<QString>& retiredModels();
    static QString account(CleanupProvider provider);

    // Read through the published values; change through the setters (they persist).
    Published<bool> isEnabled{false};
    Published<CleanupProvider> provider{CleanupProvider::anthropic};
    Published<QString> model;
    Published<bool> hasAPIKey{false};

    void setEnabled(bool enabled);
    void setProvider(CleanupProvider provider);
    void setModel(const QString& model);
    void setAPIKey(const QString& key);

private:
    static bool keyStored(CleanupProvider provider);
};

} // namespace talvenor
