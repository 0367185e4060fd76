/*
 * Carries out the launch steps in a fixed order: the log file first, then the microphone and the
 * activation policy, then the accessibility question and the update check, and last a few delayed
 * steps on the shared clock. Callbacks that use the delegate hold a token of its lifetime and do
 * nothing once that has expired. The accessibility steps are static coroutines and need no
 * delegate, so they can resume at any later time. A headless run skips whatever would put a
 * question or a window before the user.
 */
#include "app/AppDelegate.h"

#include "app/AppState.h"
#include "foundation/Clock.h"
#include "foundation/DefaultsStore.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "platform/AppControl.h"
#include "platform/Alerts.h"
#include "platform/Permissions.h"
#include "platform/Platform.h"
#include "platform/Workspace.h"
#include "services/AccountServices.h"
#include "services/UpdateService.h"

#include <QCoreApplication>
#include <QObject>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>

#include <cstdio>

namespace talvenor {

QString AppDelegate::logFilePath()
{
    return Paths::logFile();
}

void AppDelegate::applicationDidFinishLaunching()
{
    setupFileLogging();
    settleActivationPolicy();
    // Both calls may end in an alert, so a headless run makes neither. The task returned by the
    // first is dropped on purpose: a QCoro coroutine starts at once and runs on after its Task
    // object is destroyed.
    if (!AppState::isHeadless()) {
        checkAccessibilityPermission();
        checkForUpdates();
    }
    // A meeting recording that an earlier run could not complete is kept and offered, once
    // the log file takes the line.
    if (!AppState::isHeadless() && hooks_.appState && hooks_.appState())
        hooks_.appState()->offerLeftOverMeetings();
    // The hook is asked again when the timer fires, so a controller set or cleared during the
    // three seconds is seen as it then is. Sign-in is judged at that moment too.
    Clock::shared().after(3.0, [this, alive = lifetime_.token()] {
        if (alive && AuthService::shared().isAuthenticated.get() && hooks_.appState && hooks_.appState())
            hooks_.appState()->refreshPhoneReady();
    });
    if (hooks_.refreshModelManifest)
        hooks_.refreshModelManifest();
    // The flag is read when the second has passed, not at launch, and is not set here: until
    // something else stores it, the guide is shown at every launch.
    Clock::shared().after(1.0, [this, alive = lifetime_.token()] {
        if (alive && !AppState::isHeadless() && !DefaultsStore::standard().boolValue(QStringLiteral("hasSeenOnboarding"))
            && hooks_.showOnboarding)
            hooks_.showOnboarding();
    });
}

void AppDelegate::setupFileLogging()
{
    // The conversion to UTC is what makes the literal "+0000" true: a launch at 14:05 in a UTC+2
    // zone is stamped 12:05.
    const QString stamp = Clock::shared().date().toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss +0000"));
    // The lines written before this moment (the settings and history read while the
    // controller was made) follow the banner. Start-up goes on without a log file.
    (void)Log::openFile(logFilePath(), QStringLiteral("\n\n=== Talvenor launched at %1 ===\n").arg(stamp).toUtf8());
}

// Both routes end in the accessory policy. Without microphone access the program becomes a
// regular, active one for the time of the request and goes back whatever the answer is.
void AppDelegate::settleActivationPolicy()
{
    Platform& platform = Platform::current();
    if (AppState::isHeadless()
        || platform.permissions->microphoneAuthorization() == MicrophoneAuthorization::authorized) {
        platform.app->setActivationPolicy(ActivationPolicy::accessory);
        Log::write(QStringLiteral("[Permissions] Microphone access granted"));
        return;
    }
    Log::write(QStringLiteral("[Permissions] Microphone not authorized - requesting as regular app"));
    platform.app->setActivationPolicy(ActivationPolicy::regular);
    platform.app->activate();
    QObject* main = QCoreApplication::instance();
    // Captures the application object and not the delegate, hence no lifetime token.
    Clock::shared().after(0.5, [main] {
        Platform::current().permissions->requestMicrophoneAccess([main](bool granted) {
            // The answer may arrive on another thread; the queued call moves the logging and the
            // policy change to the application object's thread.
            QMetaObject::invokeMethod(main, [granted] {
                Log::write(QStringLiteral("[Permissions] Microphone access ")
                           + (granted ? QStringLiteral("granted") : QStringLiteral("denied")));
                Platform::current().app->setActivationPolicy(ActivationPolicy::accessory);
            }, Qt::QueuedConnection);
        });
    });
}

QCoro::Task<void> AppDelegate::checkAccessibilityPermission()
{
    // With false this only asks for the state; switchAccessibilityOn passes true to have it
    // changed.
    QCoro::Task<bool> asking = Platform::current().permissions->isAccessibilityTrusted(false);
    const bool trusted = co_await std::move(asking);
    if (trusted) {
        Log::write(QStringLiteral("[Permissions] Accessibility access granted"));
        co_return;
    }
    // The desktop has no trust prompt of its own: switching its accessibility on changes
    // it for every program, so the user decides, knowing why. The question waits beside
    // everything else: meeting offers and calls stay answerable meanwhile.
    Platform::current().alerts->ask(accessibilityQuestion(), [](int answer) {
        // The answer is the index of the button in accessibilityQuestion: 0 is "Switch On", and
        // any other value counts as a refusal.
        if (answer != 0) {
            Log::write(QStringLiteral("[Permissions] Accessibility access not granted - prompt shown"));
            Log::write(QStringLiteral("[Permissions] The user chose to leave the desktop's accessibility off"));
            return;
        }
        switchAccessibilityOn();
    });
}

// Runs only after the user's consent. The awaited result tells whether the desktop complied; a
// refusal is logged and not asked about again here.
QCoro::Task<void> AppDelegate::switchAccessibilityOn()
{
    QCoro::Task<bool> switching = Platform::current().permissions->isAccessibilityTrusted(true);
    const bool trusted = co_await std::move(switching);
    if (trusted) {
        Log::write(QStringLiteral("[Permissions] Accessibility switched on at the user's request"));
        co_return;
    }
    Log::write(QStringLiteral("[Permissions] Accessibility access not granted - prompt shown"));
    Log::write(QStringLiteral("[Permissions] The desktop did not switch its accessibility on"));
}

Alert AppDelegate::accessibilityQuestion()
{
    Alert alert;
    alert.style = Alert::Style::warning;
    alert.message = QObject::tr("Switch on the desktop's accessibility?");
    alert.informativeText = QObject::tr(
        "Talvenor uses the desktop's accessibility interface to put your dictated text into the field "
        "you are typing in and to find where the text cursor is. It is switched off on this computer.\n\n"
        "Switching it on lets assistive programs such as Talvenor read and change text in other "
        "programs' windows. Programs that are already open may need a restart to notice.");
    // The order matters: checkAccessibilityPermission takes index 0 as consent.
    alert.buttons = {QObject::tr("Switch On"), QObject::tr("Not Now")};
    return alert;
}

void AppDelegate::checkForUpdates()
{
    // Only a required update leads to an alert here; the other outcomes pass without a word.
    UpdateService::shared().checkForUpdates([this, alive = lifetime_.token()](const UpdateStatus& status) {
        auto required = std::get_if<UpdateStatus::UpdateRequired>(&status.value);
        if (required && alive)
            showUpdateRequiredAlert(required->version, required->downloadUrl);
    });
}

void AppDelegate::showUpdateRequiredAlert(const QString& version, const QString& url)
{
    Alert alert;
    alert.style = Alert::Style::critical;
    alert.message = QStringLiteral("Update Required");
    alert.informativeText = QStringLiteral("A new version (") + version
        + QStringLiteral(") is required to continue using Talvenor. Please update now.");
    alert.buttons = {QStringLiteral("Download Update"), QStringLiteral("Quit")};
    alert.blocksOtherWindows = true;
    // The address is captured by copy, because the answer can come after the caller's string is
    // gone.
    Platform::current().alerts->ask(alert, [url](int answer) {
        Platform& platform = Platform::current();
        if (answer == 0) {
            // Strict parsing rejects a malformed address instead of repairing it. Nothing is
            // opened then, but the program still quits.
            const QUrl address(url, QUrl::StrictMode);
            if (address.isValid())
                platform.workspace->openUrl(address);
        }
        // Reached with either button, so the program never goes on once this question is answered.
        platform.app->terminate();
    });
}

} // namespace talvenor
