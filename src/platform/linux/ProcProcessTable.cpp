// Processes as /proc tells them: the parent from "stat" (after the name, which may hold
// spaces and parentheses), the program from the "exe" link, the command line, the short
// name, and a Flatpak sandbox from the systemd scope the process runs in.

#include "platform/ProcessTable.h"

#include "foundation/Replaceable.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace talvenor {

namespace {

QByteArray readSmall(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.read(64 * 1024);
}

// "app-flatpak-us.zoom.Zoom-12345.scope" names the sandboxed application.
QString flatpakFromCgroup(const QByteArray& cgroup)
{
    static const QRegularExpression scope(QStringLiteral("app-flatpak-([A-Za-z0-9_.-]+)-[0-9]+\\.scope"));
    const QRegularExpressionMatch m = scope.match(QString::fromUtf8(cgroup));
    return m.hasMatch() ? m.captured(1) : QString();
}

class ProcProcessTable final : public ProcessTable {
public:
    std::optional<ProcessInfo> process(int64_t pid) override
    {
        if (pid <= 0)
            return std::nullopt;
        const QString dir = QStringLiteral("/proc/%1/").arg(pid);
        const QByteArray stat = readSmall(dir + QStringLiteral("stat"));
        const int close = stat.lastIndexOf(')');
        if (close < 0)
            return std::nullopt;
        ProcessInfo info;
        info.pid = pid;
        // Fields after the name: state, then the parent's pid.
        const QList<QByteArray> fields = stat.mid(close + 1).trimmed().split(' ');
        if (fields.size() >= 2)
            info.parentPID = fields.at(1).toLongLong();
        info.executable = QFileInfo(dir + QStringLiteral("exe")).symLinkTarget();
        // A replaced program shows as "… (deleted)"; the name is still the program's.
        if (info.executable.endsWith(QStringLiteral(" (deleted)")))
            info.executable.chop(10);
        const QByteArray cmdline = readSmall(dir + QStringLiteral("cmdline"));
        for (const QByteArray& part : cmdline.split('\0')) {
            if (!part.isEmpty())
                info.arguments << QString::fromUtf8(part);
        }
        info.name = QString::fromUtf8(readSmall(dir + QStringLiteral("comm"))).trimmed();
        info.flatpakID = flatpakFromCgroup(readSmall(dir + QStringLiteral("cgroup")));
        return info;
    }
};

Replaceable<ProcessTable> processTable;

} // namespace

ProcessTable& ProcessTable::shared()
{
    return processTable.get([]() -> ProcessTable& {
        static ProcProcessTable table;
        return table;
    });
}

void ProcessTable::install(ProcessTable* table) { processTable.install(table); }

} // namespace talvenor
