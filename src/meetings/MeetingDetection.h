#pragma once

// Noticing that a call or meeting is going on: which applications record from a
// microphone and which play sound, mapped to the application that owns each process, and
// a debounce that turns those looks into one current meeting.

#include "foundation/Clock.h"
#include "foundation/Lifetime.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace talvenor {

class SerialQueue;

struct MeetingWatch {
    struct Meeting {
        QString name;  // shown to the user: the application's or the meeting site's name
        QString appID; // lower-cased id of the application holding the microphone
        bool operator==(const Meeting&) const = default;
    };
    struct Candidate {
        Meeting meeting;
        double since = 0;
    };

    std::optional<Meeting> current;
    std::optional<Candidate> candidate;
    std::optional<double> lastHeld;

    // One debounce step: a meeting becomes current when seen again, unchanged, at least
    // 2 s after it was first seen; it ends at the first look 30 s after its application
    // last held a microphone. `holders` are the application ids holding one now.
    std::optional<Meeting> observe(const std::optional<Meeting>& found, const QSet<QString>& holders, double now);
};

namespace MeetingApps {
// Prefix tables, matched against a lower-cased application id, first match wins.
const QStringList& browsers();
std::optional<QString> callApp(const QString& appID);
std::optional<QString> messenger(const QString& appID);
bool isBrowser(const QString& appID);
// The meeting site a browser window's title names, or none.
std::optional<QString> site(const QString& title);
// The logical application id of a desktop program from its executable, Flatpak id or
// the application id it gives the sound server; empty when none is known.
QString linuxAppID(const QString& executable);
} // namespace MeetingApps

// One process as the sound server and the process table know it.
struct AudioProcess {
    int64_t pid = 0;
    QString appID;     // lower-cased logical id of the process itself
    bool input = false;  // records from a microphone (not corked)
    bool output = false; // plays sound (not corked)
};

// A running application that owns windows (a "regular" application).
struct RunningApplication {
    int64_t pid = 0;
    QString appID; // lower-cased logical id
};

// Looks run on the detector's own queue every 2 s while started; each look's result is
// handed to `onUpdate` on the main thread. Where the desktop reports its recording
// streams, the looks rest while nobody else records and no meeting is under way: the
// next report wakes them at once, and a look every 30 s stands in for a lost report.
// A desktop that cannot report now is asked again after each look.
// start(), stop() and onUpdate: main thread.
class MeetingDetector {
public:
    struct Holder {
        QString appID;
        int64_t pid = 0;
        bool playing = false;
        bool operator==(const Holder&) const = default;
    };
    // What the detector asks the desktop; the real ones read the sound server, the process
    // table and the window titles.
    struct Sources {
        std::function<std::vector<AudioProcess>()> processes;
        std::function<std::vector<RunningApplication>()> applications;
        // Window titles of the application; none when titles cannot be read at all.
        std::function<std::optional<QStringList>(int64_t pid)> windowTitles;
        // Whether a process belongs to this application's own process tree.
        std::function<bool(int64_t pid)> isOwnProcess;
        // Calls the handler on the main thread whenever a recording stream comes, changes
        // or goes; the id to end it with, or none when the desktop cannot tell.
        std::function<std::optional<int>(std::function<void()>)> watchRecorders;
        std::function<void(int)> unwatchRecorders;
    };

    // Asks this desktop: the sound server's streams, the process table and the windows.
    MeetingDetector();
    explicit MeetingDetector(Sources sources);
    static Sources desktopSources();
    // The inputs the processes of application `appID` record from, without repeats, in
    // first-seen order. Our own process is not left out here. Any thread.
    static std::vector<uint32_t> inputDevices(const QString& appID);
    ~MeetingDetector();
    MeetingDetector(const MeetingDetector&) = delete;
    MeetingDetector& operator=(const MeetingDetector&) = delete;

    std::function<void(const std::optional<MeetingWatch::Meeting>&)> onUpdate;

    void start();
    void stop();
    bool isRunning() const { return running_; }

    // One look on the calling thread: asks the sources, steps the watch, logs a change
    // and reports to `onUpdate` at once. The running detector does the same on its queue.
    void look();

    std::vector<Holder> microphoneHolders() const;
    std::optional<MeetingWatch::Meeting> meeting(const Holder& holder);
    static std::optional<Holder> owner(int64_t pid, const QString& appID, const std::vector<RunningApplication>& apps);

    const MeetingWatch& watch() const { return watch_; }

    static constexpr double lookInterval = 2.0;
    static constexpr double restingLookInterval = 30.0;
    // Whether the looks rest now (see above).
    bool isResting() const { return resting_; }

private:
    std::optional<MeetingWatch::Meeting> step();
    void watchRecorders();
    void scheduleLooks(double interval);
    void lookOnQueue();
    void rest(uint64_t changesSeen);
    void wake();

    Lifetime lifetime_;
    Sources sources_;
    MeetingWatch watch_; // the queue's while started
    bool lastLookQuiet_ = false; // the queue's: nobody else held a microphone
    std::unique_ptr<SerialQueue> queue_; // made at the first start
    TimerToken timer_;
    bool running_ = false;
    bool resting_ = false;
    std::optional<int> watchID_;
    std::atomic<uint64_t> changes_{0}; // recording-stream reports so far
    bool warnedNoAccessibility_ = false;
};

} // namespace talvenor
