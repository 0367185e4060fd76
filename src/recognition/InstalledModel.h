#pragma once

#include "recognition/StreamingRecognizer.h"

#include <QString>

namespace talvenor {

// A model complete on disk, ready for the on-device engine.
struct InstalledModel {
    QString id;
    TransducerFiles files; // LocalStreamingEngine::ModelFiles

    bool operator==(const InstalledModel& other) const
    {
        return id == other.id && files.encoder == other.files.encoder && files.decoder == other.files.decoder &&
               files.joiner == other.files.joiner && files.tokens == other.files.tokens;
    }
};

} // namespace talvenor
