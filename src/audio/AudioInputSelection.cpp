/*
 * Holds the chosen microphone's UID in memory, mirrors each assignment to the settings store, and
 * derives display names from it. The names are looked up on every call, so they follow devices
 * that come and go.
 */
#include "audio/AudioInputSelection.h"

#include "audio/AudioDevices.h"
#include "foundation/DefaultsStore.h"
#include "foundation/TextUnits.h"

namespace talvenor {

namespace {
std::optional<QString> storedUID(DefaultsStore& store)
{
    return store.string(AudioInputSelection::defaultsKey);
}
} // namespace

// preferredUID is declared before store_ and so is initialized first; it must read the parameter,
// as store() would use an unset store_.
AudioInputSelection::AudioInputSelection(DefaultsStore* store)
    : preferredUID(*this, storedUID(store ? *store : DefaultsStore::standard())), store_(store)
{
}

AudioInputSelection& AudioInputSelection::shared()
{
    // Never deleted, so it stays usable during static destruction at exit.
    static AudioInputSelection* selection = new AudioInputSelection;
    return *selection;
}

DefaultsStore& AudioInputSelection::store() const
{
    return store_ ? *store_ : DefaultsStore::standard();
}

void AudioInputSelection::PreferredUID::set(std::optional<QString> uid)
{
    value_.set(uid);
    if (uid)
        owner_.store().setString(defaultsKey, *uid);
    else
        owner_.store().remove(defaultsKey);
}

QString AudioInputSelection::currentName() const
{
    // A chosen device that is absent falls through to the default input, but the choice is kept.
    if (const auto& uid = preferredUID.get()) {
        if (const auto d = AudioDevices::device(*uid))
            return d->name;
    }
    if (const auto d = AudioDevices::defaultInput())
        return d->name;
    return QStringLiteral("Microphone");
}

QString AudioInputSelection::shortName() const
{
    return shortName(currentName());
}

QString AudioInputSelection::shortName(const QString& currentName)
{
    QString name = currentName;
    // The loop goes on after a match, so "USB Mic Microphone" becomes "USB".
    for (const char* suffix : {" Microphone", " microphone", " Mikrofon", " Mic"}) {
        const QLatin1String s(suffix);
        if (name.endsWith(s))
            name.chop(s.size());
    }
    // 18 graphemes stay whole; 19 become 17 plus the ellipsis.
    if (TextUnits::graphemeCount(name) > 18)
        name = TextUnits::graphemePrefix(name, 17) + QChar(0x2026);
    if (name.isEmpty())
        return QStringLiteral("Microphone");
    return name;
}

} // namespace talvenor
