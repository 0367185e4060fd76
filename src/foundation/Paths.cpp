/*
 * Builds the application's folder and log file paths from the XDG environment variables. Each
 * falls back to a folder under home when its variable is unset, empty or relative: without
 * XDG_STATE_HOME, home /home/u gives /home/u/.local/state/Talvenor/Talvenor.log.
 */
#include "foundation/Paths.h"

#include <QDir>

namespace talvenor::Paths {

namespace {
QString xdg(const char* variable, const char* fallbackUnderHome)
{
    const QString value = qEnvironmentVariable(variable);
    // The XDG rules ignore relative values.
    if (!value.isEmpty() && QDir::isAbsolutePath(value))
        return value;
    return QDir::homePath() + QLatin1Char('/') + QLatin1String(fallbackUnderHome);
}
} // namespace

QString configDir() { return xdg("XDG_CONFIG_HOME", ".config") + QStringLiteral("/Talvenor"); }
QString stateDir() { return xdg("XDG_STATE_HOME", ".local/state") + QStringLiteral("/Talvenor"); }
QString dataDir() { return xdg("XDG_DATA_HOME", ".local/share") + QStringLiteral("/Talvenor"); }
QString logFile() { return stateDir() + QStringLiteral("/Talvenor.log"); }

} // namespace talvenor::Paths
