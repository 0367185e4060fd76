#pragma once

// The Cleanup tab: clean-up with the user's own key for one of the language-model
// vendors: on or off, the vendor, the model (a listed one or an id typed by hand), the
// key and a test of it. The key goes only to the secret store through the clean-up
// settings; the tab never shows a stored key, only whether one is stored, and no key
// reaches a log. Main thread.

#include "foundation/Published.h"
#include "ui/windows/NextTurnRefresh.h"

#include <QList>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace talvenor {

struct CleanupModelOption {
    QString id;
    QString name;
    QString tier;
};

struct CleanupProviderOption {
    QString rawValue;
    QString label;
    QList<CleanupModelOption> models; // the first is the vendor's default
    QString keyConsoleHost;           // where the user gets a key
};

// What the tab needs of the clean-up settings, the secret store and the clean-up
// service.
class CleanupTabBackend {
public:
    struct Outcome {
        std::optional<QString> text; // the cleaned text, or none on failure
        QString error;               // the failure's description
    };

    virtual ~CleanupTabBackend() = default;
    // In the vendors' fixed order.
    virtual QList<CleanupProviderOption> providers() const = 0;
    virtual bool isEnabled() const = 0;
    virtual void setEnabled(bool enabled) = 0;
    virtual QString provider() const = 0;
    // Moves the model to the new vendor's default when it was empty or the old default.
    virtual void setProvider(const QString& rawValue) = 0;
    virtual QString model() const = 0;
    virtual void setModel(const QString& model) = 0;
    virtual bool hasAPIKey() const = 0;
    // Stores the key for the current vendor (trimmed); an empty text forgets it. True when
    // the keyring took the change.
    virtual QCoro::Task<bool> setAPIKey(QString key) = 0;
    // The stored key of the current vendor, read back from the secret store.
    virtual QCoro::Task<std::optional<QString>> readAPIKey() = 0;
    virtual QCoro::Task<Outcome> request(const QString& text, const std::optional<QString>& languageCode,
                                         const QString& provider, const QString& model, const QString& apiKey) = 0;
    // Calls `changed` after every published change of the settings.
    virtual std::vector<Subscription> observe(std::function<void()> changed) = 0;
};

namespace CleanupTab {
inline const QString sampleText = QStringLiteral("um so this is uh a quick test of the the cleanup step okay");
inline const QString customTag = QStringLiteral("custom");
// The vendors, their labels and models, as the clean-up settings list them.
QList<CleanupProviderOption> catalogue();
// True after "Custom…" was chosen, or when the model is none of the vendor's list.
bool isCustomModel(bool chosenCustom, const QString& model, const CleanupProviderOption& provider);
// Nothing but blanks, tabs and line breaks (or nothing at all).
bool isBlankKey(const QString& key);
QString keyPlaceholder(bool hasAPIKey, const CleanupProviderOption& provider);
// "Name (tier)"
QString modelTitle(const CleanupModelOption& model);
// The clean-up settings of this build.
std::unique_ptr<CleanupTabBackend> sharedBackend();
} // namespace CleanupTab

class CleanupSettingsView : public QWidget {
    Q_OBJECT
public:
    CleanupSettingsView(CleanupTabBackend& backend, QWidget* parent = nullptr);
    ~CleanupSettingsView() override;

    void refresh();
    void saveKey();
    void runTest();

    bool isTesting() const { return testing_; }
    // A key is being saved, forgotten or read for a test: the keyring has not answered yet.
    bool isWaitingForKeyring() const { return keyringBusy_; }
    std::optional<QString> testResult() const { return testResult_; }

private:
    CleanupProviderOption currentProvider() const;
    bool isCustomModel() const;
    void scheduleRefresh();
    void forgetKey();
    void startTest(const QString& key);

    CleanupTabBackend& backend_;
    QList<CleanupProviderOption> providers_;
    std::optional<QString> testResult_;
    bool testing_ = false;
    bool keyringBusy_ = false;
    bool customModel_ = false;
    NextTurnRefresh refreshOnce_{this, [this] { refresh(); }};
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    QCheckBox* enabled_;
    QComboBox* provider_;
    QComboBox* model_;
    QLabel* modelIdLabel_;
    QLineEdit* modelId_;
    QLineEdit* key_;
    QPushButton* save_;
    QPushButton* test_;
    QPushButton* forget_;
    QLabel* result_;
    std::vector<Subscription> subscriptions_;
};

} // namespace talvenor
