#pragma once

// Which application a desktop process belongs to, in the logical ids the meeting tables
// use (`us.zoom.xos`, `com.google.chrome`, …): from what the sound server says of its
// stream, the Flatpak sandbox, the program, the command line, and else the parent chain,
// so a helper process counts as the application that started it.

#include "platform/ProcessTable.h"

#include <QString>

#include <cstdint>

namespace talvenor::ProcessIdentity {

// What the sound server reports of a stream's client, when anything.
struct StreamHints {
    QString applicationID;
    QString binary;
};

// The logical id of a process known to the tables, or empty.
QString knownAppID(const ProcessInfo& process, const StreamHints& hints = {});

// The logical id of the process: its own known id, else its nearest ancestor's, else the
// lower-cased id the process gives of itself (stream id, sandbox, program name). Empty
// when nothing at all is known.
QString appID(ProcessTable& table, int64_t pid, const StreamHints& hints = {});

// Whether `pid` is `root` or one of its descendants.
bool isInTree(ProcessTable& table, int64_t pid, int64_t root);

// How far up the parent chain we look.
inline constexpr int maxAncestors = 32;

} // namespace talvenor::ProcessIdentity
