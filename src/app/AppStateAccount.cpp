// Reactions to the world outside the dictation: the update check and its timer, a
// session the server refused, and the account's settings after each sign-in.

#include "app/AppState.h"
#include "foundation/ClockSleep.h"
#include "foundation/DefaultsStore.h"
#include "foundation/Log.h"
#include "foundation/ServiceHost.h"
#include "foundation/SessionTokenStore.h"
#include "platform/Platform.h"
#include "platform/Workspace.h"
#include "recognition/TranscriptionService.h"
#include "services/UpdateService.h"

#include <QCoreApplication>

namespace talvenor {

void AppState::checkForUpdates()
{
    // The service notes the time of the check and caches a definite answer itself.
    UpdateService::shared().checkForUpdates([this, alive = lifetime()](const UpdateStatus& status) {
        // An answer that outlived its controller (tests make several) changes nothing.
        if (!alive)
            return;
        // A later answer never clears what an earlier one set.
        if (auto a = std::get_if<UpdateStatus::UpdateAvailable>(&status.value)) {
            Log::write(QStringLiteral("[AppState] Update available: ") + a->version);
            updateAvailable = UpdateInfo{a->version, a->downloadUrl};
        } else if (auto r = std::get_if<UpdateStatus::UpdateRequired>(&status.value)) {
            Log::write(QStringLiteral("[AppState] Update required: ") + r->version);
            updateRequired = UpdateInfo{r->version, r->downloadUrl};
        } else if (auto e = std::get_if<UpdateStatus::Error>(&status.value)) {
            Log::write(QStringLiteral("[AppState] Update check failed: ") + e->message);
        } else {
            Log::write(QStringLiteral("[AppState] App is up to date"));
        }
    });
}

void AppState::startUpdateCheckTimer()
{
    if (isHeadless())
        return;
    updateCheckTimer.cancel();
    updateCheckTimer = Clock::shared().every(updateCheckInterval, nullptr, [this, alive = lifetime()] {
        if (alive)
            checkForUpdates();
    });
}

void AppState::setupAuthErrorHandling()
{
    cancellables.push_back(TranscriptionService::transcriptionAuthError().subscribe(
        QCoreApplication::instance(), [this, alive = lifetime()] {
            Log::write(QStringLiteral("[AppState] Auth error detected - session may be invalid"));
            if (alive)
                cancelRecording();
            AuthService::shared().signOut();
        }));
}

void AppState::loadUserSettings(bool retryOnFailure)
{
    runLoadUserSettings(retryOnFailure);
}

QCoro::Task<void> AppState::runLoadUserSettings(bool retryOnFailure)
{
    const Lifetime::Token alive = lifetime();
    // The session this load is for: a sign-out (a refused session) or another sign-in while
    // it waits makes its answers someone else's.
    const quint64 session = SessionTokenStore::session();
    const auto sameSession = [session] {
        return SessionTokenStore::session() == session && AuthService::shared().isAuthenticated.get();
    };
    std::optional<UserSettings> settings;
    std::optional<std::vector<ModeInfo>> modes;
    std::optional<QString> failure;
    if (apiService) {
        try {
            settings = co_await apiService->fetchMe();
            if (alive && apiService && sameSession())
                modes = co_await apiService->fetchModes();
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        }
        if (!alive)
            co_return;
    }
    if (!sameSession()) {
        Log::write(QStringLiteral("[AppState] Dropped the account's settings: the session ended while they loaded"));
        co_return;
    }
    if (failure) {
        // Nothing of a half-answered load is applied.
        Log::write(QStringLiteral("[AppState] Failed to load user settings: ") + *failure);
        if (!retryOnFailure)
            co_return;
        co_await ClockSleep(settingsRetrySeconds);
        if (alive && sameSession())
            loadUserSettings(false);
        co_return;
    }
    if (settings) {
        filterFillerWords = settings->filterFillerWords;
        cleanRumbles = settings->cleanRumbles.value_or(false);
    }
    if (modes)
        availableModes = std::move(*modes);
    refreshOwnWordsFromAccount();
}

void AppState::openMeeting(const QString&)
{
    QUrl url = ServiceHost::webHost();
    url.setScheme(QStringLiteral("https"));
    url.setPath(QStringLiteral("/dashboard/recordings"));
    if (!url.isValid() || url.host().isEmpty())
        return;
    if (Workspace* workspace = Platform::current().workspace)
        workspace->openUrl(url);
}

} // namespace talvenor
