#include "meetings/ProcessIdentity.h"

#include "meetings/MeetingDetection.h"

#include <QFileInfo>

namespace talvenor::ProcessIdentity {

namespace {

QString fileName(const QString& path) { return QFileInfo(path).fileName(); }

} // namespace

QString knownAppID(const ProcessInfo& process, const StreamHints& hints)
{
    // Most specific first: what the application calls itself, then its sandbox, then the
    // program it runs and the name it was started under (a launcher's symlink).
    const QString candidates[] = {
        hints.applicationID,
        process.flatpakID,
        fileName(process.executable),
        process.arguments.isEmpty() ? QString() : fileName(process.arguments.first()),
        process.name,
        hints.binary,
    };
    for (const QString& candidate : candidates) {
        if (candidate.isEmpty())
            continue;
        const QString id = MeetingApps::linuxAppID(candidate);
        if (!id.isEmpty())
            return id;
    }
    return {};
}

QString appID(ProcessTable& table, int64_t pid, const StreamHints& hints)
{
    const std::optional<ProcessInfo> process = pid > 0 ? table.process(pid) : std::nullopt;
    const ProcessInfo self = process.value_or(ProcessInfo{});
    if (QString id = knownAppID(self, hints); !id.isEmpty())
        return id;
    if (process) {
        int64_t parent = process->parentPID;
        for (int step = 0; step < maxAncestors && parent > 1; ++step) {
            const std::optional<ProcessInfo> ancestor = table.process(parent);
            if (!ancestor)
                break;
            if (QString id = knownAppID(*ancestor); !id.isEmpty())
                return id;
            parent = ancestor->parentPID;
        }
    }
    for (const QString& own : {hints.applicationID, self.flatpakID, fileName(self.executable), hints.binary}) {
        if (!own.isEmpty())
            return own.toLower();
    }
    return {};
}

bool isInTree(ProcessTable& table, int64_t pid, int64_t root)
{
    for (int step = 0; step <= maxAncestors && pid > 0; ++step) {
        if (pid == root)
            return true;
        const std::optional<ProcessInfo> process = table.process(pid);
        if (!process)
            return false;
        pid = process->parentPID;
    }
    return false;
}

} // namespace talvenor::ProcessIdentity
