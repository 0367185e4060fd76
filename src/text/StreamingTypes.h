#pragma once

// Values the dictation session keeps for live typing and correction learning. The
// text-delivery issue gives them their behaviour; here they hold state only.

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>
#include <vector>

namespace talvenor {

struct StreamStabilizer {
    double lockAfter = 2.0;
    QStringList lockedWords;
    int lockedEngineWordCount = 0;
    QStringList lastEngineWords;
    QStringList tailWords;
    std::vector<QDateTime> tailSince;

    // The text to show and type for an engine text: settled words locked, the tail as heard.
    QString display(const QString& text, bool committed, const QDateTime& at);
    // Empties everything but lockAfter.
    void clear();
};

struct PartialTranscriptPreview {
    struct Pending {
        QString text;
        double since = 0;
        double first = 0;
    };
    QString accepted;
    std::optional<Pending> pending;

    // Whether a live cloud text may be shown now; `at` is the system uptime in seconds.
    bool accepts(const QString& text, bool confirmed, double at);
};

struct StreamInsertionTracker {
    std::optional<int> insertionStartUTF16;
    QString lastStreamedText;

    // The engine's text repaired for typing: spacing, dashes, repeated stops.
    static QString normalizeStreamingText(const QString& text);
};

namespace RightToLeft {
// True when a letter of a right-to-left script occurs in the text.
bool contains(const QString& text);
} // namespace RightToLeft

// Dash forms tidied; other text unchanged.
QString replacingDashes(const QString& text);

struct Typewriter {
    std::optional<QString> target;
    QDateTime deadline = QDateTime::fromMSecsSinceEpoch(std::numeric_limits<qint64>::min() / 2);
};

// Keystrokes for remote-desktop clients, which take key presses rather than text.
class RemoteKeystrokes {
public:
    struct Key {
        int keyCode = 0;
        int modifiers = 0;
    };
    explicit RemoteKeystrokes(int gapMilliseconds = 2) : gapMilliseconds(gapMilliseconds) {}
    int gapMilliseconds;
    std::optional<QString> mapSourceID;
    QHash<QChar, Key> map;
    QList<QChar> lastUnmapped;
};

struct WordFix {
    QString word;
    QString heardAs;
    bool operator==(const WordFix&) const = default;
};

struct CustomWord {
    QUuid id;
    QString word;
    QStringList heardAs;
};

namespace CustomWordReplacer {
// Every heard-as spelling replaced by its word.
QString apply(const QString& text, const std::vector<CustomWord>& words);
} // namespace CustomWordReplacer

// Watches the focused field for the user's own corrections of dictated text.
class WordFixWatcher {
public:
    // Forgets whatever was watched; a pending poll of an older watch then does nothing.
    void stop() { ++generation_; }
    int generation() const { return generation_; }

private:
    int generation_ = 0;
};

} // namespace talvenor
