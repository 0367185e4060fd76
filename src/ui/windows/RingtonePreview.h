#pragma once

// The ringtones the settings can choose from, and listening to one of them. The
// program's own sounds lie in share/talvenor/ringtones beside the program; the
// desktop's are the freedesktop sound theme's. A ringtone's id is its source
// ("app" or "system"), a colon and its name. Main thread.

#include "foundation/Published.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace talvenor {

struct RingtoneChoice {
    enum class Source { app, system };
    Source source = Source::system;
    QString name; // the file name without its extension
    QUrl url;

    QString id() const;
    bool operator==(const RingtoneChoice&) const = default;
};

namespace RingtoneChoices {
// The sound files of a folder, named by their file names without extension and sorted
// by name as people read them; an unreadable folder gives none.
QList<RingtoneChoice> list(const QString& folder, RingtoneChoice::Source source);
// The program's own ringtones (share/talvenor/ringtones beside the program).
QList<RingtoneChoice> app();
// The desktop's sounds: the freedesktop theme's "stereo" folders of the XDG data
// folders, the first folder winning for a name found twice.
QList<RingtoneChoice> system();
QList<RingtoneChoice> system(const QStringList& dataFolders);
// The file of an id among the lists, in order; none when the id is not listed.
std::optional<QUrl> url(const QString& id, const QList<RingtoneChoice>& choices);
} // namespace RingtoneChoices

// Plays one sound file once.
class RingtonePlayer {
public:
    virtual ~RingtonePlayer() = default;
    // Starts playing; `finished` is called when the sound ends by itself. Returns false
    // with a description in `error` when the file cannot be opened.
    virtual bool play(const QUrl& file, std::function<void()> finished, QString* error) = 0;
    virtual void stop() = 0;
};

// Listening to ringtones in the settings: one at a time.
class RingtonePreview {
public:
    // `choices` resolves ids; no player means the desktop's sound output.
    explicit RingtonePreview(QList<RingtoneChoice> choices, std::unique_ptr<RingtonePlayer> player = nullptr);
    ~RingtonePreview();

    // The id being played, if any.
    Published<std::optional<QString>> playing{std::nullopt};

    // Stops any preview, then plays the ringtone once.
    void play(const QString& id);
    void stop();

    const QList<RingtoneChoice>& choices() const { return choices_; }
    void setChoices(QList<RingtoneChoice> choices) { choices_ = std::move(choices); }

private:
    QList<RingtoneChoice> choices_;
    std::unique_ptr<RingtonePlayer> player_;
    int generation_ = 0;
};

// The desktop's sound output through Qt Multimedia.
std::unique_ptr<RingtonePlayer> makeMediaRingtonePlayer();

} // namespace talvenor
