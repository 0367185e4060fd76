#pragma once

#include <QByteArray>
#include <QMutex>

namespace talvenor {

// Audio of the running on-device dictation, collected for the account upload.
// The capture thread appends under `lock`; nothing else touches `data` without it.
class LocalSyncBuffer {
public:
    QByteArray data;
    QMutex lock;
};

} // namespace talvenor
