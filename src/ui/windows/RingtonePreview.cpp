/*
 * Turns folders of sound files into sorted lists of choices, and plays one choice at a time
 * through a RingtonePlayer. A preview looks an id up in the list it was given and hands the file's
 * URL to the player. Starting, stopping and destroying a preview each raise a generation counter,
 * which ties the player's finished callback to the sound it was started for.
 */
#include "ui/windows/RingtonePreview.h"

#include "foundation/Log.h"

#include <QCollator>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>

#include <algorithm>

namespace talvenor {

// The prefix keeps a program sound and a desktop sound of the same name apart. Ids are compared
// whole and not split here, so a name may itself contain a colon.
QString RingtoneChoice::id() const
{
    return (source == Source::app ? QStringLiteral("app:") : QStringLiteral("system:")) + name;
}

namespace RingtoneChoices {

namespace {
// Lower case and without the dot, because list() compares them with the lowered suffix of each
// file.
const QStringList soundSuffixes{QStringLiteral("oga"), QStringLiteral("ogg"), QStringLiteral("wav"),
                                QStringLiteral("flac"), QStringLiteral("m4a"), QStringLiteral("m4r"),
                                QStringLiteral("caf")};

void sortByName(QList<RingtoneChoice>& list)
{
    // Numeric mode puts "Tone 2" before "Tone 10". Names that differ only in case compare equal,
    // and the stable sort leaves those in their incoming order.
    QCollator collator;
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(list.begin(), list.end(),
                     [&](const RingtoneChoice& a, const RingtoneChoice& b) { return collator.compare(a.name, b.name) < 0; });
}
} // namespace

QList<RingtoneChoice> list(const QString& folder, RingtoneChoice::Source source)
{
    QList<RingtoneChoice> result;
    // QDir takes an empty path as the current directory, whose files must not turn up as
    // ringtones.
    if (folder.isEmpty())
        return result;
    const QFileInfoList files = QDir(folder).entryInfoList(QDir::Files | QDir::Readable, QDir::Name);
    for (const QFileInfo& file : files) {
        if (!soundSuffixes.contains(file.suffix().toLower()))
            continue;
        // Only the last suffix is cut off: "bell.soft.ogg" is named "bell.soft".
        result << RingtoneChoice{source, file.completeBaseName(), QUrl::fromLocalFile(file.absoluteFilePath())};
    }
    sortByName(result);
    return result;
}

QList<RingtoneChoice> app()
{
    // The folder is read on the first call and kept for the life of the process. The application
    // object must exist by then, since applicationDirPath() depends on it.
    static const QList<RingtoneChoice> ringtones = list(
        QCoreApplication::applicationDirPath() + QStringLiteral("/../share/talvenor/ringtones"), RingtoneChoice::Source::app);
    return ringtones;
}

QList<RingtoneChoice> system(const QStringList& dataFolders)
{
    QList<RingtoneChoice> result;
    QSet<QString> names;
    for (const QString& data : dataFolders) {
        for (const RingtoneChoice& choice :
             list(data + QStringLiteral("/sounds/freedesktop/stereo"), RingtoneChoice::Source::system)) {
            // Also drops a second file of the same folder that differs only in suffix, such as
            // bell.oga and bell.wav. The comparison is case-sensitive, so "Bell" and "bell" both
            // stay.
            if (names.contains(choice.name))
                continue;
            names.insert(choice.name);
            result << choice;
        }
    }
    // Each folder's list came sorted, but joined together they are not.
    sortByName(result);
    return result;
}

QList<RingtoneChoice> system()
{
    static const QList<RingtoneChoice> ringtones =
        system(QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation));
    return ringtones;
}

std::optional<QUrl> url(const QString& id, const QList<RingtoneChoice>& choices)
{
    for (const RingtoneChoice& choice : choices) {
        if (choice.id() == id)
            return choice.url;
    }
    return std::nullopt;
}

} // namespace RingtoneChoices

RingtonePreview::RingtonePreview(QList<RingtoneChoice> choices, std::unique_ptr<RingtonePlayer> player)
    : choices_(std::move(choices)), player_(std::move(player))
{
    if (!player_)
        player_ = makeMediaRingtonePlayer();
}

RingtonePreview::~RingtonePreview()
{
    // Raised before the player stops, so that a finished callback running inside stop() no longer
    // matches and leaves `playing` alone.
    ++generation_;
    if (player_)
        player_->stop();
}

void RingtonePreview::play(const QString& id)
{
    // Comes before the lookup, so an unlisted id still silences the previous sound and leaves
    // `playing` empty.
    stop();
    const std::optional<QUrl> file = RingtoneChoices::url(id, choices_);
    QString error;
    if (!file) {
        Log::write(QStringLiteral("Ringtones"), id + QStringLiteral(" would not play: it is not a listed ringtone"));
        return;
    }
    // On a new preview stop() has raised the counter to 1 and this sound gets 2; the next play()
    // moves it to 3 and then 4, so a late callback holding 2 is ignored.
    const int generation = ++generation_;
    if (!player_->play(
            *file,
            [this, generation] {
                // Only the sound still current clears the flag.
                if (generation == generation_)
                    playing = std::nullopt;
            },
            &error)) {
        Log::write(QStringLiteral("Ringtones"), id + QStringLiteral(" would not play: ") + error);
        return;
    }
    playing = id;
}

// Reaches the player even when nothing is playing, so an implementation must accept stop() before
// its first play().
void RingtonePreview::stop()
{
    ++generation_;
    player_->stop();
    playing = std::nullopt;
}

} // namespace talvenor
