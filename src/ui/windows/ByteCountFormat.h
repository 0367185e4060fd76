#pragma once

#include <QString>

namespace talvenor {

// A file size as people read it: 1000-based units, "Zero KB", "1 byte", "999 bytes",
// whole kilobytes ("16 KB"), one decimal for megabytes ("312.5 MB"), two for gigabytes
// and above ("1.23 GB"); trailing zeros dropped ("2 MB"). A negative count reads as its
// magnitude with a minus sign.
QString formatByteCount(qint64 bytes);

} // namespace talvenor
