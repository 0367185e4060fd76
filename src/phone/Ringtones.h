#pragma once

// The ringtones: the catalogue the user chooses from, the ringer that sounds while a call
// rings, and listening to one tone in the settings. Main thread only.
//
// The program's own tones lie in share/talvenor/ringtones beside the program (built with
// it, and installed with it), or in talvenor/ringtones of the XDG data folders; the
// desktop's in the folder of the setting "ringtoneSystemFolder" (by default the sound
// theme's folder, sounds/freedesktop/stereo of the XDG data folders). A ringtone's id is
// its source ("app" or "system"), a colon and its name.

#include "foundation/Clock.h"
#include "foundation/Published.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace talvenor {

struct Ringtone {
    enum class Source { app, system };
    Source source = Source::system;
    QString name; // the file name without its extension
    QUrl url;

    QString id() const;
    bool operator==(const Ringtone&) const = default;
};

namespace Ringtones {
// The files of `folder` ending in m4a, m4r or caf (any case), without the endless
// "-EncoreInfinitum" variants, sorted by name as people read them (digit runs by value).
// No folder, or one that cannot be read, gives none.
QList<Ringtone> list(const std::optional<QString>& folder, Ringtone::Source source);
// The desktop's ringtone folder (the setting, else the sound theme's folder).
QString systemFolder();
// The system ringtone every unknown id resolves to.
QUrl systemRingtone();
// Where the program's own tones may lie, first match wins: share/talvenor/ringtones
// beside `programDir` (the build tree, or an installed prefix), then talvenor/ringtones
// in each of `dataDirs` (the XDG data folders).
QStringList appFolders(const QString& programDir, const QStringList& dataDirs);
// The program's own tones from the first of `appFolders` that holds any.
QList<Ringtone> appTones(const QString& programDir, const QStringList& dataDirs);
// Read once per run at first use.
const QList<Ringtone>& app();
const QList<Ringtone>& system();
// The file of `id` among `app` then `system`; the system ringtone when none matches.
QUrl url(const QString& id);
QUrl url(const QString& id, const QList<Ringtone>& app, const QList<Ringtone>& system);
// `id` when some ringtone of `among` has it, else none.
std::optional<QString> validated(const std::optional<QString>& id, const QList<Ringtone>& among);
// "system:Reflection" when the desktop has it or the program has no tones; else the
// program's first tone.
QString defaultID();
QString defaultID(const QList<Ringtone>& app, const QList<Ringtone>& system);
// The stored "ringtone" when it is still listed, else `defaultID`.
QString chosenID();
QString chosenID(const QList<Ringtone>& app, const QList<Ringtone>& system);
} // namespace Ringtones

// One sound made from a tone's bytes.
class TonePlayer {
public:
    virtual ~TonePlayer() = default;
    // Starts from the beginning; `loop` repeats until stopped. False when it will not start.
    virtual bool start(bool loop) = 0;
    virtual void stop() = 0;
    // Called (on the main thread) when a sound that does not loop has ended.
    std::function<void()> finished;
};
// Makes a player from a tone's bytes; none, with `error` set, when the bytes are no tone.
using MakeTonePlayer = std::function<std::unique_ptr<TonePlayer>(const QByteArray& bytes, QString* error)>;
// Players on the desktop's default sound output (Qt Multimedia).
MakeTonePlayer mediaTonePlayers();

// Tells when the desktop's default sound output changes.
class OutputWatch {
public:
    virtual ~OutputWatch() = default;
    // The default output's name; none without one.
    virtual std::optional<QString> defaultOutputName() const = 0;
    // Calls `changed` on the main thread after each change until `unlisten`. False when it cannot listen.
    virtual bool listen(std::function<void()> changed) = 0;
    virtual void unlisten() = 0;
};
// The sound server's default output and its change notifications.
std::unique_ptr<OutputWatch> makeServerOutputWatch();

class Ringer {
public:
    static constexpr double limitSeconds = 60;

    // Loads the tone at `file`; no usable tone leaves the ringing to the voice page.
    explicit Ringer(const QUrl& file, MakeTonePlayer makePlayer = {}, std::unique_ptr<OutputWatch> outputs = {},
                    Clock* clock = nullptr);
    ~Ringer();
    Ringer(const Ringer&) = delete;
    Ringer& operator=(const Ringer&) = delete;

    // Switches to the tone at `file`; a file that does not load keeps the current one.
    bool use(const QUrl& file);
    // Rings (looped, at most 60 s); false without a usable tone. A second start changes nothing.
    bool start();
    void stop();

    bool isAvailable() const { return tone_.has_value(); }
    bool isRinging() const { return startedAt_.has_value(); }
    QString toneName() const { return toneName_; }

private:
    std::optional<QByteArray> load(const QUrl& file, QString* error) const;
    void play();
    void outputChanged();

    std::optional<QByteArray> tone_;
    QString toneName_;
    MakeTonePlayer makePlayer_;
    std::unique_ptr<OutputWatch> outputs_;
    Clock& clock_;
    std::unique_ptr<TonePlayer> player_;
    std::optional<double> startedAt_;
    TimerToken limit_;
    bool listening_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Listening to ringtones in the settings: one at a time, each once.
class RingtonePreview {
public:
    // `resolve` gives an id's file (default `Ringtones::url`).
    explicit RingtonePreview(MakeTonePlayer makePlayer = {}, std::function<QUrl(const QString&)> resolve = {});
    ~RingtonePreview();

    // The id being played, if any.
    Published<std::optional<QString>> playing{std::nullopt};

    void play(const QString& id);
    void stop();

private:
    MakeTonePlayer makePlayer_;
    std::function<QUrl(const QString&)> resolve_;
    std::unique_ptr<TonePlayer> player_;
    std::shared_ptr<int> generation_ = std::make_shared<int>(0);
};

} // namespace talvenor
