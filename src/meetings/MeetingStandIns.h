#pragma once

// The meeting microphone objects the controller owns, until they get their behaviour;
// creating them starts nothing.

#include "meetings/MeetingAppAudio.h"
#include "meetings/MeetingDetection.h"
#include "meetings/MeetingMicrophone.h"
#include "meetings/MeetingMicrophoneDriver.h"

#include <QString>

namespace talvenor {

class MeetingRecorder;


} // namespace talvenor
