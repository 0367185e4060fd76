/*
 * Types characters as key presses by inverting a keyboard layout: from what each key produces it
 * builds a map from character to key code and modifiers. The map must be refreshed before lookups,
 * and again when the layout changes, or the codes found belong to the earlier layout. A key found
 * there goes to press, which posts its events to the sink in order and then pauses.
 */
#include "text/RemoteKeystrokes.h"

#include "foundation/Log.h"
#include "foundation/TextUnits.h"

namespace talvenor {

const QSet<QString>& RemoteKeystrokes::clientBundleIDs()
{
    static const QSet<QString> ids = {
        QStringLiteral("com.apple.ScreenSharing"),     QStringLiteral("com.realvnc.vncviewer"),
        QStringLiteral("com.tigervnc.tigervnc"),       QStringLiteral("com.microsoft.rdc.macos"),
        QStringLiteral("com.p5sys.jump.mac"),          QStringLiteral("tv.parsec.www"),
        QStringLiteral("com.philandro.anydesk"),       QStringLiteral("com.teamviewer.TeamViewer"),
        QStringLiteral("com.carriez.rustdesk"),        QStringLiteral("com.nomachine.nxplayer"),
        QStringLiteral("com.splashtop.splashtopbusiness"), QStringLiteral("com.moonlight-stream.Moonlight"),
    };
    return ids;
}

// Each of the four modifiers keeps its flag and gains one low bit, so shift with option adds 0x22.
// Other input bits are dropped.
uint64_t RemoteKeystrokes::deviceFlags(uint64_t flags)
{
    uint64_t out = 0;
    if (flags & shiftFlag)
        out |= shiftFlag | 0x2;
    if (flags & optionFlag)
        out |= optionFlag | 0x20;
    if (flags & commandFlag)
        out |= commandFlag | 0x8;
    if (flags & controlFlag)
        out |= controlFlag | 0x1;
    return out;
}

QHash<QString, RemoteKeystrokes::Key> RemoteKeystrokes::buildMap(const KeyLayout& layout)
{
    QHash<QString, Key> built;
    if (!layout.hasKeyData())
        return built;
    static const uint64_t combinations[4] = {0, shiftFlag, optionFlag, shiftFlag | optionFlag};
    // The clamp keeps each code within the uint16_t that Key stores.
    const int lo = std::max(layout.minKeyCode(), 0);
    const int hi = std::min(layout.maxKeyCode(), 0xFFFF);
    // Levels form the outer loop and the first entry wins, so a character on several keys gets the
    // lowest level, then the lowest code. One produced both plain and with option is typed plain.
    for (int level = 1; level <= 4; ++level) {
        for (int code = lo; code <= hi; ++code) {
            const QString produced = layout.character(code, level);
            if (produced.isEmpty() || produced.size() > 4 || TextUnits::graphemeCount(produced) != 1)
                continue;
            if (!built.contains(produced))
                built.insert(produced, Key{uint16_t(code), combinations[level - 1]});
        }
    }
    return built;
}

void RemoteKeystrokes::refreshMapIfNeeded(const KeyLayout* current)
{
    if (!current)
        return;
    const QString id = current->layoutID();
    // An empty map is rebuilt even for the same layout, so a layout that had no key data earlier
    // gets another try.
    if (mapSourceID && *mapSourceID == id && !map.isEmpty())
        return;
    map = buildMap(*current);
    mapSourceID = id;
    Log::write(QStringLiteral("RemoteKeystrokes"),
               QStringLiteral("Layout %1: %2 characters on keys").arg(id).arg(map.size()));
}

void RemoteKeystrokes::press(KeySink& sink, const Key& key, const std::optional<QString>& unicode)
{
    const int keyboardType = sink.keyboardType();
    const uint64_t flags = deviceFlags(key.flags);
    using Type = SyntheticKey::Type;
    // The modifiers go down before the key and are cleared after its release; an unmodified key
    // needs neither event.
    if (key.flags)
        sink.post({Type::flagsChanged, 0, flags, QString(), keyboardType, true});
    const QString text = unicode.value_or(QString());
    sink.post({Type::keyDown, key.code, flags, text, keyboardType, true});
    sink.post({Type::keyUp, key.code, flags, text, keyboardType, true});
    if (key.flags)
        sink.post({Type::flagsChanged, 0, 0, QString(), keyboardType, true});
    sink.pause(int(gapMilliseconds));
}

void RemoteKeystrokes::pressPlain(KeySink& sink, uint16_t code)
{
    const int keyboardType = sink.keyboardType();
    sink.post({SyntheticKey::Type::keyDown, code, 0, QString(), keyboardType, true});
    sink.post({SyntheticKey::Type::keyUp, code, 0, QString(), keyboardType, true});
    sink.pause(int(gapMilliseconds));
}

// The lookup is exact, so "a" and "A" are separate entries. None means that no single key press in
// the map produces the character.
std::optional<RemoteKeystrokes::Key> RemoteKeystrokes::key(const QString& character) const
{
    const auto it = map.constFind(character);
    if (it == map.constEnd())
        return std::nullopt;
    return *it;
}

} // namespace talvenor
