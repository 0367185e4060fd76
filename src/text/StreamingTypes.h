#pragma once

// The text-core values the dictation session keeps for live typing and correction
// learning, in one include for the controller.

#include "text/CustomWordReplacer.h"
#include "text/PartialTranscriptPreview.h"
#include "text/RemoteKeystrokes.h"
#include "text/StreamInsertionTracker.h"
#include "text/StreamStabilizer.h"
#include "text/Typewriter.h"
#include "text/WordFixFinder.h"

namespace talvenor {

// Watches the focused field for the user's own corrections of dictated text. Its polling
// comes with the correction-learning work; here it holds the generation that drops stale steps.
class WordFixWatcher {
public:
    // Forgets whatever was watched; a pending poll of an older watch then does nothing.
    void stop() { ++generation_; }
    int generation() const { return generation_; }

private:
    int generation_ = 0;
};

} // namespace talvenor
