/*
 * Turns the desktop's accessibility on for a front window whose program is a listed browser or an
 * Electron build. enable filters the window, records its pid and starts switchOn, which awaits the
 * desktop's answers and logs them. The pid set lives in BoostedProcesses, not here, so a pid
 * recorded by enable is visible to whatever else reads that set.
 */
#include "ui/floating/AccessibilityBoost.h"

#include "foundation/Log.h"
#include "platform/AccessibilitySwitch.h"
#include "platform/Platform.h"
#include "text/ApplicationClasses.h"
#include "text/BoostedProcesses.h"

#include <QFileInfo>

#include <limits>

namespace talvenor {

QSet<qint32>& AccessibilityBoost::askedSet()
{
    return BoostedProcesses::all();
}

const QSet<qint32>& AccessibilityBoost::asked()
{
    return askedSet();
}

const QStringList& AccessibilityBoost::chromiumBrowsers()
{
    static const QStringList ids = {
        QStringLiteral("com.google.Chrome"),          QStringLiteral("com.google.Chrome.beta"),
        QStringLiteral("com.google.Chrome.dev"),      QStringLiteral("com.google.Chrome.canary"),
        QStringLiteral("org.chromium.Chromium"),      QStringLiteral("com.brave.Browser"),
        QStringLiteral("com.microsoft.edgemac"),      QStringLiteral("company.thebrowser.Browser"),
        QStringLiteral("com.vivaldi.Vivaldi"),        QStringLiteral("com.operasoftware.Opera"),
    };
    return ids;
}

bool AccessibilityBoost::isElectron(const QString& executable)
{
    if (executable.isEmpty())
        return false;
    // For /opt/app/run this probes /opt/app/resources/.
    const QString resources = QFileInfo(executable).absolutePath() + QStringLiteral("/resources/");
    return QFileInfo::exists(resources + QStringLiteral("app.asar"))
        || QFileInfo::exists(resources + QStringLiteral("electron.asar"));
}

void AccessibilityBoost::enable(const std::optional<FrontWindow>& app)
{
    // The range is checked before the narrowing, or a larger pid would be stored as another
    // number.
    if (!app || app->pid <= 0 || app->pid > std::numeric_limits<qint32>::max())
        return;
    const auto pid = qint32(app->pid);
    if (askedSet().contains(pid))
        return;
    const QString id = ApplicationClasses::logicalID({app->wmInstance, app->wmClass, app->desktopID});
    const bool chromium = chromiumBrowsers().contains(id);
    const bool electron = isElectron(app->executable);
    if (!chromium && !electron)
        return;

    // Recorded before the switching starts, so a second call during the wait returns early. A
    // failed switch is not retried for this pid, while a program of neither kind is not recorded
    // and is checked again next time.
    askedSet().insert(pid);
    switchOn(id, chromium);
}

// id is taken by value because the coroutine outlives the local string in enable once it suspends.
QCoro::Task<void> AccessibilityBoost::switchOn(QString id, bool chromium)
{
    // The desktop's switch stands for the program's own two attributes: accessibility
    // for every program, the screen reader as well for the browsers.
    int manual = AccessibilityError::unsupported;
    if (AccessibilitySwitch* desktop = Platform::current().accessibilitySwitch) {
        QCoro::Task<int> switching = desktop->enableAccessibility();
        manual = co_await std::move(switching);
    }
    // An Electron program is logged with enhanced 0, as nothing is asked; a browser starts at
    // unsupported, which stays if there is no switch.
    int enhanced = chromium ? AccessibilityError::unsupported : 0;
    if (AccessibilitySwitch* desktop = Platform::current().accessibilitySwitch; chromium && desktop) {
        QCoro::Task<int> switching = desktop->enableScreenReader();
        enhanced = co_await std::move(switching);
    }
    Log::write(QStringLiteral("Anchor"), QStringLiteral("Asked ") + (id.isEmpty() ? QStringLiteral("?") : id)
                                             + QStringLiteral(" for its accessibility tree (manual ") + QString::number(manual)
                                             + QStringLiteral(", enhanced ") + QString::number(enhanced) + QLatin1Char(')'));
}

} // namespace talvenor
