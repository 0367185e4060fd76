/*
 * Switches launch at login on and off by writing or deleting one desktop entry, and reads that
 * same entry back to tell which state holds. Nothing is cached: the file is read at each
 * isEnabled(), so edits made outside the program show up in the next call. Switching on builds the
 * text through entry() and quotedExec(). set() reports failure as a translated message, and no
 * value means success.
 */
#include "platform/linux/XdgAutostart.h"

#include "foundation/PrivateFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTextStream>

namespace talvenor {

XdgAutostart::XdgAutostart(QString folder, QString program) : folder_(std::move(folder)), program_(std::move(program)) {}

QString XdgAutostart::folder() const
{
    if (!folder_.isEmpty())
        return folder_;
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart");
}

QString XdgAutostart::entryPath() const
{
    return QDir(folder()).filePath(fileName);
}

// Escapes in two passes whose order matters: the first puts a backslash before each reserved
// character, the second doubles every backslash, including those just added. So a$b becomes a\$b
// and then a\\$b, and a single backslash ends up as four.
QString XdgAutostart::quotedExec(const QString& program)
{
    QString escaped;
    for (QChar c : program) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            escaped += u'\\';
        escaped += c;
    }
    // The desktop entry's own escape rules apply on top: a backslash in a string value
    // is written twice, and % starts a field code unless doubled.
    escaped.replace(QStringLiteral("\\"), QStringLiteral("\\\\"));
    escaped.replace(QStringLiteral("%"), QStringLiteral("%%"));
    return u'"' + escaped + u'"';
}

QByteArray XdgAutostart::entry(const QString& program)
{
    QString text;
    QTextStream out(&text);
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Version=1.0\n"
        << "Name=Talvenor\n"
        << "Comment=Dictation assistant\n"
        << "Exec=" << quotedExec(program) << "\n"
        << "Terminal=false\n"
        << "X-GNOME-Autostart-enabled=true\n";
    out.flush();
    return text.toUtf8();
}

bool XdgAutostart::isEnabled() const
{
    // The entry is the user's file: a link to a device or a huge file must not hang the
    // settings window. A real entry is a few hundred bytes.
    const PrivateFiles::ReadResult read = PrivateFiles::read(entryPath(), 64 * 1024);
    if (read.status != PrivateFiles::ReadStatus::ok)
        return false;
    bool inMainGroup = false;
    bool sawMainGroup = false;
    bool enabled = true;
    // One disabling line is enough, wherever it stands in the main group; no later line turns the
    // entry back on. Keys in other groups are ignored, and a file without the main group counts as
    // off.
    for (const QByteArray& raw : read.bytes.split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.startsWith(u'[')) {
            inMainGroup = line == QLatin1String("[Desktop Entry]");
            sawMainGroup = sawMainGroup || inMainGroup;
            continue;
        }
        if (!inMainGroup)
            continue;
        const qsizetype eq = line.indexOf(u'=');
        if (eq < 0)
            continue;
        const QString key = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        if (key == QLatin1String("Hidden") && value == QLatin1String("true"))
            enabled = false;
        if (key == QLatin1String("X-GNOME-Autostart-enabled") && value == QLatin1String("false"))
            enabled = false;
    }
    return sawMainGroup && enabled;
}

std::optional<QString> XdgAutostart::set(bool enabled)
{
    const QString path = entryPath();
    if (!enabled) {
        // An entry that is already absent counts as success, so switching off twice gives no
        // error.
        if (!QFileInfo::exists(path))
            return std::nullopt;
        QFile file(path);
        if (!file.remove())
            return QCoreApplication::translate("LaunchAtLogin", "Could not remove %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    if (!QDir().mkpath(folder()))
        return QCoreApplication::translate("LaunchAtLogin", "Could not create the folder %1.").arg(folder());
    // QSaveFile writes to a temporary file and commit() puts it in place, so a failed write leaves
    // an earlier entry intact. The whole entry is replaced, which also drops a Hidden=true that
    // was there.
    QSaveFile file(path);
    const QString program = program_.isEmpty() ? QCoreApplication::applicationFilePath() : program_;
    if (!file.open(QIODevice::WriteOnly) || file.write(entry(program)) < 0 || !file.commit())
        return QCoreApplication::translate("LaunchAtLogin", "Could not write %1: %2").arg(path, file.errorString());
    return std::nullopt;
}

} // namespace talvenor
