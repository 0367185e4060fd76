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
#include "text/WordFixWatcher.h"

namespace talvenor {

} // namespace talvenor
