#pragma once

// The processes whose accessibility tree we asked for. Text delivery writes nothing
// into them through accessibility; it types or pastes instead. Main thread only; the
// set only grows while the program runs.

#include <QSet>
#include <QtGlobal>

namespace talvenor::BoostedProcesses {

QSet<qint32>& all();
bool contains(qint64 pid);

} // namespace talvenor::BoostedProcesses
