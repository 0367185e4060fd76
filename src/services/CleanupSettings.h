#pragma once

// The clean-up configuration with the user's own vendor key: the switch, the vendor and
// the model in the settings store, the key in the keyring. Main thread.
//
// Whether a key is stored is published when the keyring answers: `hasAPIKey` is false
// until then, and a vendor change re-reads it the same way.

#include "foundation/Lifetime.h"
#include "foundation/Published.h"

#include <QList>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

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
    // Reads the stored values and starts reading whether a key is stored; the keyring is
    // left alone when `touchKeyring` is false.
    explicit CleanupSettings(bool touchKeyring);
    ~CleanupSettings();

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
    // Stores the key for the current vendor (an empty text forgets it). True when the
    // keyring took it; `hasAPIKey` follows what the keyring holds afterwards.
    QCoro::Task<bool> setAPIKey(QString key);

private:
    QCoro::Task<void> refreshKeyFlag();

    // Bumped by every vendor change and key write: an older answer is not published.
    int keyGeneration_ = 0;
    Lifetime lifetime_;
};

} // namespace talvenor
