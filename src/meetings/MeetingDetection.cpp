/*
 * Turns looks at who records and who plays into one current meeting. Each look runs step(): it
 * gathers the microphone holders, finds the first of them that stands for a meeting and passes
 * both to MeetingWatch::observe(), which keeps the debounce state. On a started detector the looks
 * run on queue_, which owns watch_ and lastLookQuiet_; the result is then posted to the main
 * thread, which owns running_, resting_, watchID_ and the timer and decides there between frequent
 * and resting looks. Only changes_ is shared by both threads, hence atomic.
 */
#include "meetings/MeetingDetection.h"

#include "foundation/Log.h"
#include "foundation/SerialQueue.h"

#include <QCoreApplication>

#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

#include <unistd.h>

namespace talvenor {

namespace {

struct Row {
    const char* prefix;
    const char* name;
};

// These applications count as a meeting only while they also play sound; those in callAppRows
// count on the microphone alone. See meeting().
const Row messengerRows[] = {
    {"net.whatsapp.whatsapp", "WhatsApp"},
    {"desktop.whatsapp", "WhatsApp"},
    {"ru.keepcoder.telegram", "Telegram"},
    {"org.telegram.desktop", "Telegram"},
    {"org.whispersystems.signal-desktop", "Signal"},
    {"com.viber.osx", "Viber"},
};

const Row callAppRows[] = {
    {"us.zoom.xos", "Zoom"},
    {"com.microsoft.teams", "Microsoft Teams"},
    {"com.tinyspeck.slackmacgap", "Slack"},
    {"com.apple.facetime", "FaceTime"},
    {"com.apple.avconferenced", "FaceTime"},
    {"com.cisco.webexmeetingsapp", "Webex"},
    {"cisco-systems.spark", "Webex"},
    {"com.hnc.discord", "Discord"},
    {"com.logmein.gotomeeting", "GoTo Meeting"},
    {"com.ringcentral.glip", "RingCentral"},
    {"org.jitsi.jitsi-meet", "Jitsi Meet"},
};

// The comparison is case-sensitive and by prefix, so the id must already be in lower case;
// "com.microsoft.teams2" still finds "Microsoft Teams".
template <size_t N> std::optional<QString> lookup(const Row (&rows)[N], const QString& appID)
{
    for (const Row& row : rows) {
        if (appID.startsWith(QLatin1String(row.prefix)))
            return QString::fromLatin1(row.name);
    }
    return std::nullopt;
}

void log(const QString& text) { Log::write(QStringLiteral("MeetingDetector"), text); }

} // namespace

// Example: a meeting first found at 10 s becomes the candidate and is returned as current from 12
// s on. If its application last held the microphone at 100 s, a look at 129 s still returns it and
// one at 130 s ends it.
std::optional<MeetingWatch::Meeting> MeetingWatch::observe(const std::optional<Meeting>& found,
                                                           const QSet<QString>& holders, double now)
{
    if (current) {
        // Only the application id counts from here on: a browser tab whose title changes, or
        // another application that starts a call, does not replace the current meeting.
        if (holders.contains(current->appID)) {
            lastHeld = now;
            return current;
        }
        if (!lastHeld || now < *lastHeld + 30.0)
            return current;
        // There is no return here, so a `found` given with this look becomes the next candidate at
        // once. step() passes none while a meeting is current, so there the next candidate waits
        // for the following look.
        current.reset();
        lastHeld.reset();
    }
    if (!found) {
        // A single look without a meeting drops the candidate, and its 2 s start over.
        candidate.reset();
        return std::nullopt;
    }
    // Name and application id must both be the same; a browser that moves to another meeting site
    // starts a new candidate below.
    if (candidate && candidate->meeting == *found) {
        if (now >= candidate->since + 2.0) {
            current = found;
            lastHeld = now;
            candidate.reset();
            return found;
        }
        return std::nullopt;
    }
    candidate = Candidate{*found, now};
    return std::nullopt;
}

namespace MeetingApps {

const QStringList& browsers()
{
    static const QStringList list{"com.google.chrome",     "com.apple.safari",  "company.thebrowser",
                                  "com.microsoft.edgemac", "com.brave.browser", "org.mozilla.firefox",
                                  "com.vivaldi.vivaldi",   "com.operasoftware.opera"};
    return list;
}

std::optional<QString> callApp(const QString& appID) { return lookup(callAppRows, appID); }
std::optional<QString> messenger(const QString& appID) { return lookup(messengerRows, appID); }

// Matching by prefix also takes in ids below a browser's own, such as "com.google.chrome.helper".
bool isBrowser(const QString& appID)
{
    for (const QString& prefix : browsers()) {
        if (appID.startsWith(prefix))
            return true;
    }
    return false;
}

// The checks run from top to bottom and the first hit wins, so a title that names two services
// gets the upper one.
std::optional<QString> site(const QString& title)
{
    // Whole words only: "zoomed" is no meeting, nor does "max calls" match the pattern below. The
    // Unicode option makes \b treat letters outside ASCII as parts of a word too.
    static const QRegularExpression zoom(QStringLiteral("\\bzoom\\b"), QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression xCalls(QStringLiteral("\\bx calls\\b|\\bcalls / x\\b"),
                                           QRegularExpression::UseUnicodePropertiesOption);
    const QString t = title.toLower();
    // The short form counts only at the start of the title, as "meet - " may occur inside
    // unrelated ones.
    if (t.startsWith(QStringLiteral("meet - ")) || t.startsWith(QStringLiteral("meet \u2013 "))
        || t.contains(QStringLiteral("google meet")))
        return QStringLiteral("Google Meet");
    if (t.contains(QStringLiteral("microsoft teams")))
        return QStringLiteral("Microsoft Teams");
    if (zoom.match(t).hasMatch())
        return QStringLiteral("Zoom");
    if (t.contains(QStringLiteral("webex")))
        return QStringLiteral("Webex");
    if (t.contains(QStringLiteral("whereby")))
        return QStringLiteral("Whereby");
    if (t.contains(QStringLiteral("jitsi")))
        return QStringLiteral("Jitsi Meet");
    if (t.contains(QStringLiteral("huddle")) && t.contains(QStringLiteral("slack")))
        return QStringLiteral("Slack");
    if (t.contains(QStringLiteral("discord")))
        return QStringLiteral("Discord");
    if (t.contains(QStringLiteral("goto meeting")) || t.contains(QStringLiteral("gotomeeting")))
        return QStringLiteral("GoTo Meeting");
    if (t.contains(QStringLiteral("ringcentral")))
        return QStringLiteral("RingCentral");
    if (t.contains(QStringLiteral("zoho meeting")))
        return QStringLiteral("Zoho Meeting");
    if (t.contains(QStringLiteral("bigbluebutton")))
        return QStringLiteral("BigBlueButton");
    if (xCalls.match(t).hasMatch())
        return QStringLiteral("X Calls");
    return std::nullopt;
}

// Each id on the right begins with a prefix from the browser, call or messenger tables above. A
// new row needs such an id too, or meeting() will not recognise the program.
QString linuxAppID(const QString& executable)
{
    // Flatpak ids and the ids some programs give the sound server come through as they are.
    static const QList<QPair<QString, QString>> names{
        {"zoom", "us.zoom.xos"},
        {"zoom.real", "us.zoom.xos"},
        {"us.zoom.zoom", "us.zoom.xos"},
        {"slack", "com.tinyspeck.slackmacgap"},
        {"com.slack.slack", "com.tinyspeck.slackmacgap"},
        {"discord", "com.hnc.discord"},
        {"com.discordapp.discord", "com.hnc.discord"},
        {"google-chrome", "com.google.chrome"},
        {"google-chrome-stable", "com.google.chrome"},
        {"chrome", "com.google.chrome"},
        {"chromium", "com.google.chrome"},
        {"chromium-browser", "com.google.chrome"},
        {"org.chromium.chromium", "com.google.chrome"},
        {"com.google.chrome", "com.google.chrome"},
        {"firefox", "org.mozilla.firefox"},
        {"firefox-esr", "org.mozilla.firefox"},
        {"org.mozilla.firefox", "org.mozilla.firefox"},
        {"brave", "com.brave.browser"},
        {"brave-browser", "com.brave.browser"},
        {"com.brave.browser", "com.brave.browser"},
        {"microsoft-edge", "com.microsoft.edgemac"},
        {"microsoft-edge-stable", "com.microsoft.edgemac"},
        {"msedge", "com.microsoft.edgemac"},
        {"teams-for-linux", "com.microsoft.teams"},
        {"teams", "com.microsoft.teams"},
        {"signal-desktop", "org.whispersystems.signal-desktop"},
        {"org.signal.signal", "org.whispersystems.signal-desktop"},
        {"telegram-desktop", "org.telegram.desktop"},
        {"org.telegram.desktop", "org.telegram.desktop"},
        {"com.microsoft.edge", "com.microsoft.edgemac"},
        {"vivaldi", "com.vivaldi.vivaldi"},
        {"vivaldi-bin", "com.vivaldi.vivaldi"},
        {"com.vivaldi.vivaldi", "com.vivaldi.vivaldi"},
        {"opera", "com.operasoftware.opera"},
        {"com.opera.opera", "com.operasoftware.opera"},
        {"com.github.ismaelmartinez.teams_for_linux", "com.microsoft.teams"},
        {"whatsapp-for-linux", "desktop.whatsapp"},
        {"com.github.eneshecan.whatsappforlinux", "desktop.whatsapp"},
        {"webex", "cisco-systems.spark"},
        {"jitsi-meet", "org.jitsi.jitsi-meet"},
        {"viber", "com.viber.osx"},
    };
    // Paths lose their folders and ids without a slash stay whole, so "/opt/zoom/zoom" is looked
    // up as "zoom" and gives "us.zoom.xos". The whole name must be equal, not just its beginning.
    const QString name = QFileInfo(executable).fileName().toLower();
    for (const auto& [known, logical] : names) {
        if (name == known)
            return logical;
    }
    return {};
}

} // namespace MeetingApps

MeetingDetector::MeetingDetector() : MeetingDetector(desktopSources()) {}

MeetingDetector::MeetingDetector(Sources sources) : sources_(std::move(sources)) {}

MeetingDetector::~MeetingDetector()
{
    // Ended first, so that calls already queued on either thread find their token dead and leave
    // the object alone. The queue goes last in this body, while the members a running look uses
    // still exist.
    lifetime_.end();
    timer_.cancel();
    if (watchID_ && sources_.unwatchRecorders)
        sources_.unwatchRecorders(*watchID_);
    queue_.reset(); // waits for a look under way
}

void MeetingDetector::start()
{
    if (running_)
        return;
    running_ = true;
    resting_ = false;
    // The queue is kept over stop(), so a restart goes on with the same one, behind the watch
    // reset that stop() put there.
    if (!queue_)
        queue_ = std::make_unique<SerialQueue>(QStringLiteral("io.talvenor.meeting-detector"));
    watchRecorders();
    scheduleLooks(lookInterval);
}

// Called at the start and again after each look until the desktop grants a watch. The watch then
// stays through stop() until the destructor; while stopped, a report only raises the counter.
void MeetingDetector::watchRecorders()
{
    if (watchID_ || !sources_.watchRecorders)
        return;
    watchID_ = sources_.watchRecorders([this, alive = lifetime_.token()] {
        if (!alive)
            return;
        ++changes_;
        if (running_ && resting_)
            wake();
    });
}

void MeetingDetector::scheduleLooks(double interval)
{
    // Queue: the sound server, the process table and the window list answer there, so a
    // slow answer never holds up the main thread.
    timer_.cancel();
    timer_ = Clock::shared().every(interval, queue_->context(), [this, alive = lifetime_.token()] {
        if (alive)
            lookOnQueue();
    });
}

void MeetingDetector::lookOnQueue()
{
    // Read before the sources are asked, so that a report arriving during the look makes the
    // counter differ in rest().
    const uint64_t changesSeen = changes_.load();
    const std::optional<MeetingWatch::Meeting> result = step();
    // Worked out here because watch_ belongs to the queue. A candidate needs the frequent looks to
    // be confirmed, and a current meeting needs them to end on time, so neither allows resting.
    const bool quiet = lastLookQuiet_ && !watch_.current && !watch_.candidate;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [this, alive = lifetime_.token(), result, quiet, changesSeen] {
            if (!alive)
                return;
            if (onUpdate)
                onUpdate(result);
            // stop() may have come during the look or from within onUpdate; the timer must not be
            // started again then.
            if (!running_)
                return;
            if (!watchID_) {
                // The desktop could not tell of new recorders when asked last: ask again.
                // Only a look after the watch began may let the looks rest.
                watchRecorders();
                return;
            }
            // The second case is a resting look that found something although no report had woken
            // the detector.
            if (quiet && !resting_)
                rest(changesSeen);
            else if (!quiet && resting_)
                wake();
        },
        Qt::QueuedConnection);
}

void MeetingDetector::rest(uint64_t changesSeen)
{
    // A report that came after the look began may be news the look did not see.
    if (changes_.load() != changesSeen) {
        // If the look began at count 5 and the counter is now 6, another look follows at once with
        // its own count, and the frequent timer stays. Its result comes back through lookOnQueue()
        // and may rest then.
        queue_->async([this, alive = lifetime_.token()] {
            if (alive)
                lookOnQueue();
        });
        return;
    }
    // Reports arrive on the main thread, as this call does, so none can slip in between the check
    // above and this flag.
    resting_ = true;
    scheduleLooks(restingLookInterval);
}

// Clearing the flag first means that further reports do not queue further looks. The extra look is
// there so that news need not wait for the new timer.
void MeetingDetector::wake()
{
    resting_ = false;
    scheduleLooks(lookInterval);
    queue_->async([this, alive = lifetime_.token()] {
        if (alive)
            lookOnQueue();
    });
}

void MeetingDetector::stop()
{
    timer_.cancel();
    timer_ = TimerToken();
    running_ = false;
    resting_ = false;
    if (queue_) {
        // Cleared on the queue because a look may be using the watch right now. Without a queue
        // the detector was never started, and the calling thread may clear it directly.
        queue_->async([this, alive = lifetime_.token()] {
            if (alive)
                watch_ = MeetingWatch();
        });
    } else {
        watch_ = MeetingWatch();
    }
}

std::optional<MeetingDetector::Holder> MeetingDetector::owner(int64_t pid, const QString& appID,
                                                              const std::vector<RunningApplication>& apps)
{
    if (appID.startsWith(QStringLiteral("com.apple.webkit")))
        return std::nullopt;
    // The first match in the list wins. The dot keeps neighbours apart: "com.google.chrome.helper"
    // belongs to "com.google.chrome", "com.google.chromecast" does not. The returned pid is the
    // application's and not the helper's, since meeting() asks for window titles by it.
    for (const RunningApplication& app : apps) {
        if (app.appID.isEmpty())
            continue;
        if (appID == app.appID || appID.startsWith(app.appID + QLatin1Char('.')))
            return Holder{app.appID, app.pid, false};
    }
    // No application with windows claims the process, so it stands for itself.
    return Holder{appID, pid, false};
}

// Recording and playing may come from different processes of one application, so both are gathered
// under the owner's id: a helper that records and another that plays give one holder with
// `playing` set.
std::vector<MeetingDetector::Holder> MeetingDetector::microphoneHolders() const
{
    std::vector<Holder> holders;
    if (!sources_.processes)
        return holders;
    std::vector<AudioProcess> others;
    bool anyRecords = false;
    for (AudioProcess& process : sources_.processes()) {
        if (!process.input && !process.output)
            continue;
        if (process.pid == ::getpid() || (sources_.isOwnProcess && sources_.isOwnProcess(process.pid)))
            continue;
        // The prefix tables and owner() compare case-sensitively, in lower case.
        process.appID = process.appID.toLower();
        if (process.appID.isEmpty())
            continue;
        anyRecords = anyRecords || process.input;
        others.push_back(std::move(process));
    }
    // Nearly every look finds nobody else recording; the windows and their owners are only
    // worth asking for when someone does.
    if (!anyRecords)
        return holders;
    const std::vector<RunningApplication> apps =
        sources_.applications ? sources_.applications() : std::vector<RunningApplication>{};
    QSet<QString> playing;
    for (const AudioProcess& process : others) {
        const std::optional<Holder> owner = MeetingDetector::owner(process.pid, process.appID, apps);
        if (!owner)
            continue;
        if (process.output)
            playing.insert(owner->appID);
        // One holder for each application; the first recording process supplies the pid.
        if (process.input && std::none_of(holders.begin(), holders.end(),
                                          [&](const Holder& h) { return h.appID == owner->appID; }))
            holders.push_back(*owner);
    }
    // Done after the loop because the playing process may be listed after the recording one.
    for (Holder& holder : holders)
        holder.playing = playing.contains(holder.appID);
    return holders;
}

std::optional<MeetingWatch::Meeting> MeetingDetector::meeting(const Holder& holder)
{
    if (const std::optional<QString> name = MeetingApps::callApp(holder.appID))
        return MeetingWatch::Meeting{*name, holder.appID};
    if (const std::optional<QString> name = MeetingApps::messenger(holder.appID)) {
        if (holder.playing)
            return MeetingWatch::Meeting{*name, holder.appID};
        return std::nullopt;
    }
    if (!MeetingApps::isBrowser(holder.appID))
        return std::nullopt;
    const std::optional<QStringList> titles =
        sources_.windowTitles ? sources_.windowTitles(holder.pid) : std::optional<QStringList>();
    // No list at all means titles cannot be read, which is logged once in the detector's life. An
    // empty list is an ordinary answer and simply yields no meeting.
    if (!titles) {
        if (!warnedNoAccessibility_) {
            warnedNoAccessibility_ = true;
            log(QStringLiteral("No Accessibility access: meetings in a browser go unnoticed"));
        }
        return std::nullopt;
    }
    for (const QString& title : *titles) {
        if (const std::optional<QString> name = MeetingApps::site(title))
            return MeetingWatch::Meeting{*name, holder.appID};
    }
    return std::nullopt;
}

// Steps the same watch_ as the looks on the queue, so call it on a detector that is not started.
void MeetingDetector::look()
{
    const std::optional<MeetingWatch::Meeting> result = step();
    if (onUpdate)
        onUpdate(result);
}

std::optional<MeetingWatch::Meeting> MeetingDetector::step()
{
    const std::vector<Holder> holders = microphoneHolders();
    // This is about anyone holding a microphone, not about meetings: a plain sound recorder also
    // keeps the looks frequent.
    lastLookQuiet_ = holders.empty();
    std::optional<MeetingWatch::Meeting> found;
    // observe() ignores `found` while a meeting goes on, so the window titles need not be read
    // then.
    if (!watch_.current) {
        for (const Holder& holder : holders) {
            if ((found = meeting(holder)))
                break;
        }
    }
    QSet<QString> ids;
    for (const Holder& holder : holders)
        ids.insert(holder.appID);
    // Copied before observe() changes it, so that a start and an end can be told apart from an
    // unchanged state.
    const std::optional<MeetingWatch::Meeting> before = watch_.current;
    const std::optional<MeetingWatch::Meeting> result = watch_.observe(found, ids, Clock::shared().now());
    if (result && result != before)
        log(result->name + QStringLiteral(" started (") + result->appID + QLatin1Char(')'));
    if (before && before != result)
        log(before->name + QStringLiteral(" ended (") + before->appID + QLatin1Char(')'));
    return result;
}

} // namespace talvenor
