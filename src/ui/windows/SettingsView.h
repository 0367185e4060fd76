#pragma once

#include "foundation/Published.h"

#include <QWidget>

class QTabWidget;

namespace talvenor {

class AppState;

enum class SettingsTab { general, words, models, cleanup, about };

// The shared tab selection through which any part opens the settings on a tab.
class SettingsTabSelection {
public:
    static SettingsTabSelection& shared();
    Published<SettingsTab> tab{SettingsTab::general};
};

// The settings window; its tabs' contents come with the settings issue.
class SettingsView : public QWidget {
    Q_OBJECT
public:
    explicit SettingsView(AppState& appState, QWidget* parent = nullptr);

private:
    AppState& appState_;
    QTabWidget* tabs_;
    Subscription selection_;
};

namespace SettingsOpener {
// Selects `tab`, then shows and raises the settings window.
void open(SettingsTab tab);
// The window the opener shows; the app description registers it.
void setWindow(QWidget* window);
} // namespace SettingsOpener

} // namespace talvenor
