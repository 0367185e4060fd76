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
};

struct PartialTranscriptPreview {
    struct Pending {
        QString text;
        double since = 0;
        double first = 0;
    };
    QString accepted;
    std::optional<Pending> pending;
};

struct StreamInsertionTracker {
    std::optional<int> insertionStartUTF16;
    QString lastStreamedText;
};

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
