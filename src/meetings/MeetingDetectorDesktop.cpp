// The detector's view of this desktop. Who records and who plays comes from the sound
// server's streams (a paused stream neither records nor plays); each stream's process is
// mapped to its application; applications that own a top-level window are the "regular"
// ones; window titles come from the window list. Our own process tree (dictation, meeting
// recording, the web engine's helpers) never counts.

#include "meetings/MeetingDetection.h"
#include "meetings/ProcessIdentity.h"
#include "platform/AudioSystem.h"
#include "platform/ProcessTable.h"
#include "platform/WindowList.h"

#include <QSet>

#include <algorithm>

#include <unistd.h>

namespace talvenor {

std::vector<uint32_t> MeetingDetector::inputDevices(const QString& appID)
{
    std::vector<uint32_t> devices;
    // The windows are read once, at the first stream that needs its owner.
    std::optional<std::vector<RunningApplication>> apps;
    ProcessTable& table = ProcessTable::shared();
    for (const RecordingStream& s : AudioSystem::shared().recordingStreams()) {
        if (s.corked)
            continue;
        const QString id = ProcessIdentity::appID(table, s.processID, {s.applicationID, s.binary});
        if (id.isEmpty())
            continue;
        if (!apps)
            apps = desktopSources().applications();
        const std::optional<Holder> holder = owner(s.processID, id, *apps);
        if (holder && holder->appID == appID && std::find(devices.begin(), devices.end(), s.sourceID) == devices.end())
            devices.push_back(s.sourceID);
    }
    return devices;
}

MeetingDetector::Sources MeetingDetector::desktopSources()
{
    Sources sources;
    sources.processes = [] {
        std::vector<AudioProcess> processes;
        ProcessTable& table = ProcessTable::shared();
        auto add = [&](int64_t pid, const QString& applicationID, const QString& binary, bool input, bool output) {
            AudioProcess p;
            p.pid = pid;
            p.appID = ProcessIdentity::appID(table, pid, {applicationID, binary});
            p.input = input;
            p.output = output;
            processes.push_back(p);
        };
        AudioSystem& audio = AudioSystem::shared();
        for (const RecordingStream& s : audio.recordingStreams()) {
            if (!s.corked)
                add(s.processID, s.applicationID, s.binary, true, false);
        }
        // Who plays only matters for someone who records: most looks need one question.
        if (processes.empty())
            return processes;
        for (const PlaybackStream& s : audio.playbackStreams()) {
            if (!s.corked)
                add(s.processID, s.applicationID, s.binary, false, true);
        }
        return processes;
    };
    sources.applications = [] {
        std::vector<RunningApplication> applications;
        const std::optional<std::vector<DesktopWindow>> windows = WindowList::shared().topLevelWindows();
        if (!windows)
            return applications;
        ProcessTable& table = ProcessTable::shared();
        QSet<int64_t> seen;
        for (const DesktopWindow& window : *windows) {
            if (window.pid <= 0 || seen.contains(window.pid))
                continue;
            seen.insert(window.pid);
            const QString id = ProcessIdentity::appID(table, window.pid);
            if (!id.isEmpty())
                applications.push_back(RunningApplication{window.pid, id});
        }
        return applications;
    };
    sources.windowTitles = [](int64_t pid) -> std::optional<QStringList> {
        const std::optional<std::vector<DesktopWindow>> windows = WindowList::shared().topLevelWindows();
        if (!windows)
            return std::nullopt;
        QStringList titles;
        for (const DesktopWindow& window : *windows) {
            if (window.pid == pid && !window.title.isEmpty())
                titles << window.title;
        }
        return titles;
    };
    sources.isOwnProcess = [](int64_t pid) {
        return ProcessIdentity::isInTree(ProcessTable::shared(), pid, ::getpid());
    };
    // The watch ends on the sound server it began on, unless that one was replaced since.
    auto watched = std::make_shared<AudioSystem*>(nullptr);
    sources.watchRecorders = [watched](std::function<void()> handler) {
        *watched = &AudioSystem::shared();
        return (*watched)->addListener(AudioSystemEvent::recordingStreams, 0, std::move(handler));
    };
    sources.unwatchRecorders = [watched](int id) {
        if (*watched == &AudioSystem::shared())
            (*watched)->removeListener(id);
    };
    return sources;
}

} // namespace talvenor
