#pragma once

// Chromium-based browsers and Electron programs build their accessibility tree only
// when asked. Before a dictation into one of them, the desktop's accessibility is
// switched on once per process, and the process is remembered: text delivery writes
// nothing into those programs through accessibility. Main thread only.

#include "platform/TextDesktop.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

namespace talvenor {

class AccessibilityBoost {
public:
    AccessibilityBoost() = delete;

    // Every process asked so far; it only grows.
    static const QSet<qint32>& asked();
    // Asks the program for its tree when it is a Chromium browser or an Electron
    // program not asked before. The process counts as asked at once; the line that
    // reports the desktop's answers is written when they arrive.
    static void enable(const std::optional<FrontWindow>& app);

    // The browsers' identities, in the program's logical identity terms.
    static const QStringList& chromiumBrowsers();
    // An Electron program keeps its packed application beside its executable.
    static bool isElectron(const QString& executable);

private:
    static QSet<qint32>& askedSet();
    static QCoro::Task<void> switchOn(QString id, bool chromium);
};

} // namespace talvenor
