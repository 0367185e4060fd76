#pragma once

// Locks words that stayed unchanged for `lockAfter` seconds, so that the engine's later
// revisions of them no longer change the screen. Pure value; main thread.

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <vector>

namespace talvenor {

struct StreamStabilizer {
    double lockAfter = 2.0;
    QStringList lockedWords;
    int lockedEngineWordCount = 0;
    QStringList lastEngineWords;
    QStringList tailWords;
    std::vector<QDateTime> tailSince;

    // The text to show and type for the engine's `text`.
    QString display(const QString& text, bool committed, const QDateTime& now);
    // Empties the lists and counts, keeping `lockAfter`.
    void reset();

    // Where, in the engine's new words, the locked part ends.
    static int alignedTailStart(const QStringList& previous, int previousCount, const QStringList& current);
};

} // namespace talvenor
