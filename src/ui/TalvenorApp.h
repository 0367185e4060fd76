#pragma once

#include "app/AppDelegate.h"
#include "foundation/Published.h"

#include <QIcon>

#include <memory>

namespace talvenor {

class AppState;
class MenuBarView;
class SettingsView;

// The app description: creates the one controller at once, installs the delegate and
// declares the two scenes (the status icon with its window, and the settings window).
class TalvenorApp {
public:
    TalvenorApp();
    ~TalvenorApp();

    AppState& appState() { return *appState_; }
    AppDelegate& appDelegate() { return *appDelegate_; }
    MenuBarView* menuBarWindow() const { return menuBar_.get(); }
    SettingsView* settingsWindow() const { return settings_.get(); }

    // Shows the status icon (or its stand-in window) and runs the launch sequence.
    void didFinishLaunching();

    // The tray's picture for the three flags, in the desktop's text colour.
    static QIcon trayIcon(bool recording, bool meetingWaiting, bool updateWaiting);

private:
    void updateStatusIcon();

    std::unique_ptr<AppDelegate> appDelegate_;
    std::unique_ptr<AppState> appState_;
    std::unique_ptr<MenuBarView> menuBar_;
    std::unique_ptr<SettingsView> settings_;
    Subscription iconUpdates_;
    bool iconUpdateQueued_ = false;
};

} // namespace talvenor
