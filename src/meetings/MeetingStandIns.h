#pragma once

// The meeting microphone objects the controller owns, until they get their behaviour;
// creating them starts nothing.

#include "meetings/MeetingAppAudio.h"
#include "meetings/MeetingDetection.h"
#include "meetings/MeetingMicrophoneDriver.h"

#include <QString>

namespace talvenor {

class MeetingRecorder;

class MeetingMicrophone {
public:
    enum class State { off, starting, on, failed };
    // Puts back the default input if an earlier run left the virtual microphone as it.
    void recoverAfterLaunch() { ++recoveries; }
    int recoveries = 0;
    State state = State::off;
};

} // namespace talvenor
