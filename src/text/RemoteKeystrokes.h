#pragma once

// Keystrokes for remote-desktop clients, which forward keys rather than text: each
// character is translated into the key and modifiers that produce it on the current
// layout. Main thread.

#include "platform/KeyLayout.h"
#include "platform/TextDesktop.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <cstdint>
#include <optional>

namespace talvenor {

class RemoteKeystrokes {
public:
    // Modifier flags as the delivery logic names them (generic bits and left-hand device bits).
    static constexpr uint64_t shiftFlag = 0x20000;
    static constexpr uint64_t controlFlag = 0x40000;
    static constexpr uint64_t optionFlag = 0x80000;
    static constexpr uint64_t commandFlag = 0x100000;

    struct Key {
        uint16_t code = 0;
        uint64_t flags = 0;
        bool operator==(const Key&) const = default;
    };

    explicit RemoteKeystrokes(uint32_t gapMilliseconds = 2) : gapMilliseconds(gapMilliseconds) {}

    uint32_t gapMilliseconds;
    std::optional<QString> mapSourceID;
    QHash<QString, Key> map; // one character (grapheme cluster) to its key
    QList<QString> lastUnmapped;

    // The client applications that take this route, by logical identity.
    static const QSet<QString>& clientBundleIDs();
    // Rebuilds the map when the layout changed or the map came out empty; a missing
    // layout keeps the old map.
    void refreshMapIfNeeded(const KeyLayout* current);
    // The key for a character, if the layout has one.
    std::optional<Key> key(const QString& character) const;

    // One key press for the client: explicit modifier events around the key when it
    // has flags, the keyboard type on every event, then the gap.
    void press(KeySink& sink, const Key& key, const std::optional<QString>& unicode);
    // A key press with no modifiers from this source (Return, Tab, Delete for the client).
    void pressPlain(KeySink& sink, uint16_t code);

    // Every generic modifier with the device bit of its left-hand key.
    static uint64_t deviceFlags(uint64_t flags);
    // The characters a layout types with no modifier, Shift, AltGr or both, first producer kept.
    static QHash<QString, Key> buildMap(const KeyLayout& layout);
};

} // namespace talvenor
