#pragma once

// The one interface through which a dictation drives whichever engine recognises it.
// Starting is engine-specific (the cloud client connects with a language, the on-device
// engine starts with a model); everything after the start is common.

#include "foundation/Published.h"

#include <QByteArray>
#include <QString>

namespace talvenor {

class DictationEngine {
public:
    virtual ~DictationEngine() = default;

    // The engine's whole current text (not a difference) and whether it ends at a closed
    // segment. May be sent on any thread; subscribers take it on the main thread.
    virtual Subject<QString, bool>& partialPublisher() = 0;
    // Final texts of a dictation.
    virtual Subject<QString>& transcriptionPublisher() = 0;

    // One block of dictation audio: 16 kHz mono 32-bit float little-endian samples.
    // Called on the capture thread; returns without waiting. Blocks the engine cannot
    // use yet (or any more) are dropped silently.
    virtual void sendAudio(const QByteArray& data) = 0;
    // The speaker has finished; the final text follows on transcriptionPublisher().
    virtual void commit() = 0;
    // Ends the engine's part in the dictation; pending text is dropped. The engine stays usable.
    virtual void disconnect() = 0;
};

} // namespace talvenor
