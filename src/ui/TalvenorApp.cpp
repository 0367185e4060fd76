/*
 * Builds the application's long-lived objects and connects them to the desktop's status area. The
 * constructor creates the delegate, the state and both windows; the launch step then either
 * installs a tray icon that toggles the menu window or shows that window directly, and finally
 * runs the delegate's launch. State changes reach the icon through a subscription that merges
 * bursts into one redraw.
 */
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
#include <QGuiApplication>
#include <QScreen>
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
    settings_ = std::make_unique<SettingsView>(*appState_);
    SettingsOpener::setWindow(settings_.get());
    appState_->openSettingsTab = [](const QString& tab) {
        SettingsOpener::open(tab == QLatin1String("models") ? SettingsTab::models : SettingsTab::general);
    };
}

TalvenorApp::~TalvenorApp()
{
    // Runs before the members are destroyed, so the hook cannot hand out a pointer to a dead
    // state.
    OnboardingWindowController::appState = nullptr;
}

void TalvenorApp::didFinishLaunching()
{
    StatusItem* item = Platform::current().statusItem;
    if (item && item->isAvailable()) {
        // A frameless window by the icon: a click elsewhere closes it.
        menuBar_->setWindowFlags(MenuBarView::trayPopupFlags);
        item->onActivated([this] {
            if (menuBar_->isVisible()) {
                menuBar_->hide();
                return;
            }
            // The click on the icon may itself have closed the popup; without this test it would
            // open again at once.
            if (menuBar_->closedJustNow())
                return;
            // Sized first, because the placement below uses the width and height.
            menuBar_->adjustSize();
            QPoint at = QCursor::pos();
            if (QScreen* screen = QGuiApplication::screenAt(at) ? QGuiApplication::screenAt(at)
                                                                : QGuiApplication::primaryScreen()) {
                const QRect area = screen->availableGeometry();
                // Centred on the pointer but kept on the screen: with area 0 to 1919, width 300
                // and pointer at 1900, 1750 is limited to 1619.
                at.setX(qBound(area.left(), at.x() - menuBar_->width() / 2, area.right() - menuBar_->width()));
                at.setY(qBound(area.top(), at.y(), area.bottom() - menuBar_->height()));
            }
            menuBar_->move(at);
            menuBar_->show();
            menuBar_->raise();
            menuBar_->activateWindow();
        });
        item->show(trayIcon(false, false, false), QStringLiteral("Talvenor"));
        QObject::connect(menuBar_.get(), &MenuBarView::paletteChanged, menuBar_.get(), [this] { updateStatusIcon(); });
        iconUpdates_ = appState_->objectWillChange.subscribe([this] {
            // Several changes in one pass of the event loop queue a single update. It runs after
            // the changing code has returned, so it reads the new values.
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
        menuBar_->show();
    }
    appDelegate_->applicationDidFinishLaunching();
}

void TalvenorApp::updateStatusIcon()
{
    const AppState& s = *appState_;
    // Dictation and meeting recording share one recording look.
    const bool recording = s.isRecording.get() || s.meetingPhase.get() == AppState::MeetingPhase::recording;
    const bool meetingWaiting = s.meetingToRecord().has_value();
    const bool updateWaiting = s.updateAvailable.get().has_value() || s.updateRequired.get().has_value();
    if (StatusItem* item = Platform::current().statusItem)
        item->setIcon(trayIcon(recording, meetingWaiting, updateWaiting));
}

QIcon TalvenorApp::trayIcon(bool recording, bool meetingWaiting, bool updateWaiting)
{
    // The tray shows the mask as drawn: ink it in the desktop's text colour.
    return MenuBarIcon::trayImage(recording, meetingWaiting, updateWaiting,
                                  QGuiApplication::palette().color(QPalette::WindowText));
}

} // namespace talvenor
