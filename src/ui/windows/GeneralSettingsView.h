#pragma once

// The General tab: the engine and spoken language, the two global shortcuts, sending
// on-device dictations to the account, ringing for calls with the ringtone, and launch
// at login. It writes straight into the controller and the stores. Main thread.

#include "foundation/Published.h"
#include "recognition/EngineSelection.h"
#include "recognition/ModelDescriptor.h"
#include "phone/Ringtones.h"
#include "ui/windows/NextTurnRefresh.h"

#include <QSet>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QMenu;
class QProgressBar;
class QToolButton;

namespace talvenor {

class AppOperations;
class AppState;
class LaunchAtLogin;
class ModelManager;
class ShortcutRecorderRow;
class ShortcutStore;

namespace GeneralSettings {
QString engineExplanation(EngineSelection engine, const std::optional<ModelDescriptor>& model,
                          const QSet<QString>& installedIds);
// The calls section needs a signed-in account and a line that can take calls (an
// unknown answer counts as no).
bool callsVisible(bool signedIn, std::optional<bool> canAddParticipants);
QString accountText(bool signedIn);
} // namespace GeneralSettings

// The ringtone chooser with its listen button.
class RingtoneRow : public QWidget {
    Q_OBJECT
public:
    RingtoneRow(AppState& appState, QList<Ringtone> app, QList<Ringtone> system, MakeTonePlayer player,
                QWidget* parent = nullptr);

    RingtonePreview& preview() { return preview_; }
    QToolButton* previewButton() const { return button_; }
    QComboBox* picker() const { return picker_; }
    // True while the chosen ringtone is the one being previewed.
    bool isPlaying() const;
    void refresh();

protected:
    void hideEvent(QHideEvent* event) override;

private:
    AppState& appState_;
    RingtonePreview preview_;
    QToolButton* button_;
    QComboBox* picker_;
    std::vector<Subscription> subscriptions_;
};

class GeneralSettingsView : public QWidget {
    Q_OBJECT
public:
    struct Sources {
        LaunchAtLogin* launchAtLogin = nullptr; // LaunchAtLogin::current() when null
        std::optional<QList<Ringtone>> appRingtones;    // the program's when absent
        std::optional<QList<Ringtone>> systemRingtones; // the desktop's when absent
        MakeTonePlayer player;                          // the sound output when empty
    };

    GeneralSettingsView(AppState& appState, ModelManager& models, ShortcutStore& shortcuts,
                        AppOperations& operations, Sources sources, QWidget* parent = nullptr);
    GeneralSettingsView(AppState& appState, ModelManager& models, ShortcutStore& shortcuts,
                        AppOperations& operations, QWidget* parent = nullptr);
    ~GeneralSettingsView() override;

    void refresh();
    // Reads the launch-at-login switch from the desktop again (done each time the tab shows).
    void readLaunchAtLogin();
    bool launchAtLogin() const { return launchAtLogin_; }
    std::optional<QString> launchAtLoginError() const { return launchAtLoginError_; }

    ShortcutRecorderRow* recorder(int index) const { return recorders_[index]; }
    RingtoneRow* ringtoneRow() const { return ringtone_; }
    QMenu* languageMenu() const { return languageMenu_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void scheduleRefresh();
    void setLaunchAtLogin(bool enabled);

    AppState& appState_;
    ModelManager& models_;
    AppOperations& operations_;
    LaunchAtLogin& launcher_;
    bool launchAtLogin_ = false;
    std::optional<QString> launchAtLoginError_;
    NextTurnRefresh refreshOnce_{this, [this] { refresh(); }};

    QToolButton* cloud_;
    QToolButton* local_;
    QLabel* explanation_;
    QToolButton* language_;
    QMenu* languageMenu_;
    QProgressBar* languageSpinner_;
    ShortcutRecorderRow* recorders_[2];
    QLabel* registrationError_;
    QCheckBox* cloudSync_;
    QLabel* accountText_;
    QGroupBox* calls_;
    QCheckBox* ring_;
    RingtoneRow* ringtone_;
    QCheckBox* launch_;
    QLabel* launchError_;
    std::vector<Subscription> subscriptions_;
};

} // namespace talvenor
