#include "ui/TalvenorApp.h"

#include "app/AppState.h"
#include "platform/Platform.h"
#include "platform/StatusItem.h"
#include "recognition/ModelManager.h"
#include "ui/windows/MenuBarIcon.h"
#include "ui/windows/MenuBarView.h"
#include "ui/windows/OnboardingWindowController.h"
#include "ui/windows/SettingsView.h"

#include <QCursor>
#include <QTimer>

namespace talvenor {

TalvenorApp::TalvenorApp()
{
    appDelegate_ = std::make_unique<AppDelegate>(AppDelegate::Hooks{
        [] { return OnboardingWindowController::appState; },
        [] { OnboardingWindowController::show(); },
        [] { ModelManager::shared().refreshManifest(); },
    });
    appState_ = std::make_unique<AppState>();
    OnboardingWindowController::appState = appState_.get();

    menuBar_ = std::make_unique<MenuBarView>(*appState_);
    menuBar_->setWindowFlag(Qt::Tool, true);
    settings_ = std::make_unique<SettingsView>(*appState_);
    SettingsOpener::setWindow(settings_.get());
}

TalvenorApp::~TalvenorApp()
{
    OnboardingWindowController::appState = nullptr;
}

void TalvenorApp::didFinishLaunching()
{
    StatusItem* item = Platform::current().statusItem;
    if (item && item->isAvailable()) {
        item->onActivated([this] {
            menuBar_->move(QCursor::pos());
            menuBar_->setVisible(!menuBar_->isVisible());
            menuBar_->raise();
        });
        item->show(MenuBarIcon::image(false, false, false), QStringLiteral("Talvenor"));
        iconUpdates_ = appState_->objectWillChange.subscribe([this] {
            if (iconUpdateQueued_)
                return;
            iconUpdateQueued_ = true;
            QTimer::singleShot(0, menuBar_.get(), [this] {
                iconUpdateQueued_ = false;
                updateStatusIcon();
            });
        });
    } else {
        // No status area on this desktop: the window stands in for the icon.
        menuBar_->setWindowFlag(Qt::Tool, false);
        menuBar_->show();
    }
    appDelegate_->applicationDidFinishLaunching();
}

void TalvenorApp::updateStatusIcon()
{
    const AppState& s = *appState_;
    const bool recording = s.isRecording.get() || s.meetingPhase.get() == AppState::MeetingPhase::recording;
    const bool meetingWaiting = s.meetingToRecord().has_value();
    const bool updateWaiting = s.updateAvailable.get().has_value() || s.updateRequired.get().has_value();
    if (StatusItem* item = Platform::current().statusItem)
        item->setIcon(MenuBarIcon::image(recording, meetingWaiting, updateWaiting));
}

} // namespace talvenor
