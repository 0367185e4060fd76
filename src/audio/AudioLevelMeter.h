#pragma once

#include "foundation/Published.h"

#include <QList>

namespace talvenor {

// The most recent audio levels, oldest first, for the level views.
class AudioLevelMeter {
public:
    AudioLevelMeter(double resting, int count) : levels(QList<double>(count, resting)), silence(count, resting) {}
    Published<QList<double>> levels;
    const QList<double> silence;

    void push(double level)
    {
        QList<double> next = levels.get();
        if (!next.isEmpty())
            next.removeFirst();
        next.append(level);
        levels = std::move(next);
    }
};

} // namespace talvenor
