/*
 * Finds the ringtone files, settles which one is chosen, and plays it: Ringer loops a tone until
 * it is stopped or a time limit passes, RingtonePreview plays one once. Both read the whole file
 * and have a TonePlayer made from the bytes. Events from a player or the output watch go through
 * later() and are checked against a shared token when they run, because the ringer or preview may
 * have moved on or been destroyed by then.
 */
#include "phone/Ringtones.h"

#include "foundation/DefaultsStore.h"
#include "foundation/Log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>

namespace talvenor {

namespace {
const QString reflectionID = QStringLiteral("system:Reflection");

void ringerLog(const QString& text)
{
    Log::write(QStringLiteral("Ringer"), text);
}

// The order people read names in: case-insensitive, digit runs by their value (the
// same whatever the locale, so "Tone 2" always comes before "Tone 10").
int readingOrder(const QString& a, const QString& b)
{
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].isDigit() && b[j].isDigit()) {
            qsizetype ei = i, ej = j;
            while (ei < a.size() && a[ei].isDigit())
                ++ei;
            while (ej < b.size() && b[ej].isDigit())
                ++ej;
            // Compare by value without overflow: strip leading zeros, then length, then digits.
            QStringView da = QStringView(a).mid(i, ei - i), db = QStringView(b).mid(j, ej - j);
            // One digit is always left, so "00" is compared as "0". "Tone 02" and "Tone 2" come
            // out equal.
            while (da.size() > 1 && da.front() == u'0')
                da = da.mid(1);
            while (db.size() > 1 && db.front() == u'0')
                db = db.mid(1);
            // Without leading zeros the longer run is the larger number: for "Tone 2" and "Tone
            // 10" it is one digit against two, so the first sorts earlier.
            if (da.size() != db.size())
                return da.size() < db.size() ? -1 : 1;
            if (const int c = da.compare(db); c != 0)
                return c;
            i = ei;
            j = ej;
            continue;
        }
        const int c = QString::compare(QString(a[i]), QString(b[j]), Qt::CaseInsensitive);
        if (c != 0)
            return c;
        ++i;
        ++j;
    }
    // Everything compared so far was equal, so the name with text left over goes last: "Tone"
    // before "Tone 2".
    if (i < a.size() || j < b.size())
        return i < a.size() ? 1 : -1;
    return 0;
}

// Runs `fn` later on the main thread.
void later(std::function<void()> fn)
{
    // Goes through the event loop even when called on the main thread, so a callback can ask for
    // its own player to be destroyed without that happening underneath it. The application object
    // as context makes `fn` run on that object's thread.
    QTimer::singleShot(0, QCoreApplication::instance(), std::move(fn));
}
} // namespace

QString Ringtone::id() const
{
    // The prefix keeps an app tone and a system tone of the same name apart. A stored choice is
    // compared with this exact string.
    return (source == Source::app ? QStringLiteral("app:") : QStringLiteral("system:")) + name;
}

namespace Ringtones {

// An unset, missing or unreadable folder gives an empty list, not an error, so callers can simply
// try the next place.
QList<Ringtone> list(const std::optional<QString>& folder, Ringtone::Source source)
{
    QList<Ringtone> result;
    if (!folder || folder->isEmpty())
        return result;
    const QDir dir(*folder);
    if (!dir.exists() || !dir.isReadable())
        return result;
    for (const QFileInfo& file : dir.entryInfoList(QDir::Files | QDir::NoDotAndDotDot)) {
        const QString suffix = file.suffix().toLower();
        if (suffix != QLatin1String("m4a") && suffix != QLatin1String("m4r") && suffix != QLatin1String("caf"))
            continue;
        const QString name = file.completeBaseName();
        if (name.endsWith(QLatin1String("-EncoreInfinitum")))
            continue;
        result << Ringtone{source, name, QUrl::fromLocalFile(file.absoluteFilePath())};
    }
    // Names that readingOrder() finds equal keep the order in which the directory listed them.
    std::stable_sort(result.begin(), result.end(),
                     [](const Ringtone& a, const Ringtone& b) { return readingOrder(a.name, b.name) < 0; });
    return result;
}

QString systemFolder()
{
    // A non-empty setting wins without a check that the folder exists; list() copes with one that
    // does not.
    if (const auto set = DefaultsStore::standard().string(QStringLiteral("ringtoneSystemFolder")); set && !set->isEmpty())
        return *set;
    const QString theme = QStandardPaths::locate(QStandardPaths::GenericDataLocation,
                                                 QStringLiteral("sounds/freedesktop/stereo"), QStandardPaths::LocateDirectory);
    return theme.isEmpty() ? QStringLiteral("/usr/share/sounds/freedesktop/stereo") : theme;
}

QUrl systemRingtone()
{
    return QUrl::fromLocalFile(QDir(systemFolder()).filePath(QStringLiteral("Reflection.m4r")));
}

QStringList appFolders(const QString& programDir, const QStringList& dataDirs)
{
    QStringList folders;
    // The program's own folder comes first and so has priority in appTones(). cleanPath() resolves
    // the "..": /opt/t/bin gives /opt/t/share/talvenor/ringtones. It also gives two spellings of
    // one folder the same text, which removeDuplicates() relies on.
    if (!programDir.isEmpty())
        folders << QDir::cleanPath(programDir + QStringLiteral("/../share/talvenor/ringtones"));
    for (const QString& data : dataDirs)
        if (!data.isEmpty())
            folders << QDir::cleanPath(data + QStringLiteral("/talvenor/ringtones"));
    folders.removeDuplicates();
    return folders;
}

QList<Ringtone> appTones(const QString& programDir, const QStringList& dataDirs)
{
    // The first folder with at least one tone supplies the whole list; folders are not merged.
    for (const QString& folder : appFolders(programDir, dataDirs)) {
        const QList<Ringtone> tones = list(folder, Ringtone::Source::app);
        if (!tones.isEmpty())
            return tones;
    }
    return {};
}

const QList<Ringtone>& app()
{
    // Scanned once, at first use, so files added later are not seen until the program restarts.
    static const QList<Ringtone> tones =
        appTones(QCoreApplication::applicationDirPath(), QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation));
    return tones;
}

const QList<Ringtone>& system()
{
    // Also fixed at first use: changing the folder setting afterwards does not change this list.
    static const QList<Ringtone> tones = list(systemFolder(), Ringtone::Source::system);
    return tones;
}

QUrl url(const QString& id, const QList<Ringtone>& app, const QList<Ringtone>& system)
{
    for (const QList<Ringtone>* tones : {&app, &system}) {
        for (const Ringtone& tone : *tones) {
            if (tone.id() == id)
                return tone.url;
        }
    }
    // An unknown id still gets a URL, though the file behind it may not exist; that shows only
    // when it is opened.
    return systemRingtone();
}

QUrl url(const QString& id)
{
    return url(id, app(), system());
}

std::optional<QString> validated(const std::optional<QString>& id, const QList<Ringtone>& among)
{
    if (!id)
        return std::nullopt;
    for (const Ringtone& tone : among) {
        if (tone.id() == *id)
            return id;
    }
    return std::nullopt;
}

QString defaultID(const QList<Ringtone>& app, const QList<Ringtone>& system)
{
    // Without app tones the Reflection id is returned even if the system lacks that tone, so
    // callers always get an id.
    if (validated(reflectionID, system) || app.isEmpty())
        return reflectionID;
    return app.first().id();
}

QString defaultID()
{
    return defaultID(app(), system());
}

QString chosenID(const QList<Ringtone>& app, const QList<Ringtone>& system)
{
    // A stored id whose tone is no longer listed is passed over, not erased, so it counts again if
    // the tone comes back.
    return validated(DefaultsStore::standard().string(QStringLiteral("ringtone")), app + system)
        .value_or(defaultID(app, system));
}

QString chosenID()
{
    return chosenID(app(), system());
}

} // namespace Ringtones

// ---- ringer ---------------------------------------------------------------------------

Ringer::Ringer(const QUrl& file, MakeTonePlayer makePlayer, std::unique_ptr<OutputWatch> outputs, Clock* clock)
    : makePlayer_(makePlayer ? std::move(makePlayer) : mediaTonePlayers()),
      outputs_(outputs ? std::move(outputs) : makeServerOutputWatch()), clock_(clock ? *clock : Clock::shared())
{
    // A file that will not load is not fatal: tone_ stays empty, start() then returns false, and
    // use() can still supply a tone later.
    QString error;
    tone_ = load(file, &error);
    toneName_ = QFileInfo(file.path()).completeBaseName();
    if (!tone_)
        ringerLog(QStringLiteral("No usable ringtone at ") + file.toLocalFile() + QStringLiteral("; the voice page rings instead"));
}

// The shared flag is cleared before anything else, for an output change may already be queued and
// would otherwise reach a destroyed ringer.
Ringer::~Ringer()
{
    *alive_ = false;
    limit_.cancel();
    if (listening_)
        outputs_->unlisten();
    if (player_)
        player_->stop();
}

// Returns the bytes only once the player factory has accepted them, so ringing later needs no
// disk. `error` must not be null.
std::optional<QByteArray> Ringer::load(const QUrl& file, QString* error) const
{
    QFile in(file.toLocalFile());
    if (!in.open(QIODevice::ReadOnly)) {
        *error = in.errorString();
        return std::nullopt;
    }
    const QByteArray bytes = in.readAll();
    // A test player proves the bytes are a tone; it is thrown away.
    if (!makePlayer_(bytes, error))
        return std::nullopt;
    return bytes;
}

bool Ringer::use(const QUrl& file)
{
    QString error;
    std::optional<QByteArray> bytes = load(file, &error);
    if (!bytes) {
        ringerLog(QFileInfo(file.path()).fileName() + QStringLiteral(" will not load; keeping ") + toneName_);
        return false;
    }
    // Replaced only after the new file has loaded, so a bad choice leaves the old tone in place.
    // During a ring the new tone takes over at once, while the time limit keeps running from
    // start().
    tone_ = std::move(bytes);
    toneName_ = QFileInfo(file.path()).completeBaseName();
    if (isRinging())
        play();
    return true;
}

// Begins the tone from its start on a new player. A failure is logged and leaves player_ empty but
// does not end the ring, so the next output change tries again.
void Ringer::play()
{
    if (player_) {
        player_->stop();
        player_.reset();
    }
    if (!tone_)
        return;
    QString error;
    std::unique_ptr<TonePlayer> player = makePlayer_(*tone_, &error);
    if (!player) {
        ringerLog(QStringLiteral("The ringtone would not load: ") + error);
        return;
    }
    if (player->start(true))
        player_ = std::move(player);
    else
        ringerLog(QStringLiteral("The ringtone would not play"));
}

// True means the ringer is now in its ringing state, not that sound is heard; a tone that failed
// to start appears only in the log. Calling it during a ring neither restarts the tone nor extends
// the limit.
bool Ringer::start()
{
    if (!tone_)
        return false;
    if (isRinging())
        return true;
    startedAt_ = clock_.uptime();
    play();
    if (!listening_) {
        // Held weakly and checked when the queued call runs, not when it is queued, since the
        // ringer can be destroyed in between.
        std::weak_ptr<bool> alive = alive_;
        listening_ = outputs_->listen([this, alive] {
            later([this, alive] {
                if (auto a = alive.lock(); a && *a)
                    outputChanged();
            });
        });
    }
    limit_ = clock_.after(limitSeconds, [this] {
        if (!isRinging())
            return;
        ringerLog(QStringLiteral("Still ringing after %1 s with no word on the call; stopping").arg(int(limitSeconds)));
        stop();
    });
    ringerLog(QStringLiteral("Ringing ") + toneName_ + QStringLiteral(" on ")
              + outputs_->defaultOutputName().value_or(QStringLiteral("no output"))
              + (player_ ? QString() : QStringLiteral(", but the tone did not start")));
    return true;
}

// Undoes all of start(), the limit and the output listener included. An output change still queued
// then finds the ringer not ringing and does nothing, and a second stop() returns at once.
void Ringer::stop()
{
    if (!isRinging())
        return;
    const double seconds = clock_.uptime() - *startedAt_;
    startedAt_.reset();
    limit_.cancel();
    if (listening_) {
        outputs_->unlisten();
        listening_ = false;
    }
    if (player_) {
        player_->stop();
        player_.reset();
    }
    ringerLog(QString::asprintf("Stopped after %.1f s", seconds));
}

void Ringer::outputChanged()
{
    if (!isRinging())
        return;
    ringerLog(QStringLiteral("Output is now ") + outputs_->defaultOutputName().value_or(QStringLiteral("none"))
              + QStringLiteral("; ringing there"));
    // A MediaTonePlayer picks its output device when it starts, so moving the sound takes a new
    // player, and the tone begins again.
    play();
}

// ---- preview --------------------------------------------------------------------------

RingtonePreview::RingtonePreview(MakeTonePlayer makePlayer, std::function<QUrl(const QString&)> resolve)
    : makePlayer_(makePlayer ? std::move(makePlayer) : mediaTonePlayers()),
      resolve_(resolve ? std::move(resolve) : [](const QString& id) { return Ringtones::url(id); })
{
}

RingtonePreview::~RingtonePreview()
{
    // Makes any end-of-tone event still queued out of date.
    ++*generation_;
    if (player_)
        player_->stop();
}

void RingtonePreview::play(const QString& id)
{
    // Also clears `playing`, so each early return below leaves the preview marked as silent.
    stop();
    const QUrl file = resolve_(id);
    QFile in(file.toLocalFile());
    QString error;
    std::unique_ptr<TonePlayer> player;
    if (!in.open(QIODevice::ReadOnly))
        error = in.errorString();
    else
        player = makePlayer_(in.readAll(), &error);
    if (!player) {
        Log::write(QStringLiteral("Ringtones"), id + QStringLiteral(" would not play: ") + error);
        return;
    }
    // stop() has just raised the number, so this value belongs to this player alone. If the first
    // tone holds 1 and a second play() raises it to 2, a late end of the first finds 2, not 1, and
    // leaves the second playing.
    const int generation = *generation_;
    std::weak_ptr<int> current = generation_;
    player->finished = [this, generation, current] {
        later([this, generation, current] {
            // Only the player still current clears the flag; an older one's end is ignored.
            const auto g = current.lock();
            // A failed lock means the preview itself is gone, so no member may be touched before
            // this test.
            if (!g || *g != generation)
                return;
            player_.reset();
            playing = std::nullopt;
        });
    };
    if (!player->start(false))
        return;
    player_ = std::move(player);
    playing = id;
}

void RingtonePreview::stop()
{
    // Raised even when nothing plays, which costs nothing and keeps play() certain of a new
    // number.
    ++*generation_;
    if (player_) {
        player_->stop();
        player_.reset();
    }
    playing = std::nullopt;
}

} // namespace talvenor
