#pragma once

// The settings window: five tabs whose selection lives in one process-wide object,
// so any part of the program can open the window on a chosen tab. The selection is not
// stored: every launch starts on General. Main thread.

#include "foundation/Published.h"

#include <QPushButton>
#include <QWidget>

#include <array>
#include <memory>

class QTabWidget;

namespace talvenor {

class AppOperations;
class WordsTabStore;
class CleanupTabBackend;
class AppState;
class ModelManager;

enum class SettingsTab { general, words, models, cleanup, about };

namespace SettingsTabs {
inline constexpr std::array<SettingsTab, 5> allCases{SettingsTab::general, SettingsTab::words, SettingsTab::models,
                                                     SettingsTab::cleanup, SettingsTab::about};
QString label(SettingsTab tab);
QString symbol(SettingsTab tab);
// "settings.general", …
QString objectName(SettingsTab tab);
} // namespace SettingsTabs

class SettingsTabSelection {
public:
    static SettingsTabSelection& shared();
    Published<SettingsTab> tab{SettingsTab::general};
};

class SettingsView : public QWidget {
    Q_OBJECT
public:
    static constexpr int windowWidth = 560;
    static constexpr int windowHeight = 440;

    explicit SettingsView(AppState& appState, ModelManager* models = nullptr, QWidget* parent = nullptr);
    ~SettingsView() override;

    QTabWidget* tabs() const { return tabs_; }
    // The page of a tab; the settings tabs fill General, Words, Models and Cleanup.
    QWidget* page(SettingsTab tab) const;

protected:
    void changeEvent(QEvent* event) override;

private:
    void paintTabSymbols();

    AppState& appState_;
    std::unique_ptr<AppOperations> operations_;
    std::unique_ptr<WordsTabStore> words_;
    std::unique_ptr<CleanupTabBackend> cleanup_;
    QTabWidget* tabs_;
    Subscription selection_;
};

// The "Settings" link of the tray window: opens the window on the tab last selected,
// without changing the selection.
class SettingsOpenerLink : public QPushButton {
    Q_OBJECT
public:
    explicit SettingsOpenerLink(QWidget* parent = nullptr);
};

namespace SettingsOpener {
// Selects `tab`, brings the program forward and shows and raises the settings window.
void open(SettingsTab tab);
// The window the opener shows; the app description registers it.
void setWindow(QWidget* window);
QWidget* window();
} // namespace SettingsOpener

} // namespace talvenor
