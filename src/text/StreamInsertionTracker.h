#pragma once

// Repair of streaming recogniser text, and the edits that bring the text on the screen
// to the text wanted. Pure values; main thread. Characters are grapheme clusters,
// offsets handed to accessibility are UTF-16 units.

#include <QString>

#include <optional>
#include <utility>

namespace talvenor {

struct StreamInsertionTracker {
    // Where the accessibility-written streamed text begins in the focused field.
    std::optional<int> insertionStartUTF16;
    // What the last accessibility write left in the field.
    QString lastStreamedText;

    struct TailReplacement {
        int offsetUTF16 = 0;
        int oldLengthUTF16 = 0;
        QString newTail;
        bool operator==(const TailReplacement&) const = default;
    };

    // Removes false starts and stutters; normalises dashes, spaces and dots.
    static QString normalizeStreamingText(const QString& text);
    // (characters to delete from the end of `old`, text to type after that).
    static std::pair<int, QString> computeStreamDiff(const QString& old, const QString& now);
    // The UTF-16 range of `old` to overwrite and what to write there.
    static TailReplacement tailReplacement(const QString& old, const QString& now);

    // The single steps of the repair, exposed for their own tests.
    static QString repairHyphenatedFalseStart(const QString& text);
    static QString repairingHyphenatedPartialWords(const QString& text);
    static QString collapsingRepeatedModalLeftovers(const QString& text);
};

// Turns dashes into hyphens, commas or nothing, as written text expects.
QString replacingDashes(const QString& text);

} // namespace talvenor
